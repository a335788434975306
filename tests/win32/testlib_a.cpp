// Test library whose import of qeltest_b only resolves from its own directory.
extern "C" __declspec(dllimport) int qelTestB(void);

extern "C" __declspec(dllexport) int qelTestA(void) {
    return qelTestB() + 1;
}
