// Leaf test library, loaded as a dependency of qeltest_a.
extern "C" __declspec(dllexport) int qelTestB(void) {
    return 42;
}
