#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::printf("qel 0.1.0: local runtime for language models and bytecode apps\n");
        return 0;
    }
    std::fprintf(stderr, "qel: unknown command\n");
    return 2;
}
