// An empty C++ program: process start, the loader with libstdc++, exit. The
// share of every run of the tool that no C++ program can avoid.
int main() { return 0; }
