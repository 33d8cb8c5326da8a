#include <cstdio>
int main() { std::puts("pelmo"); return 0; }
