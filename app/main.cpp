#include "app/headless_host.hpp"

int main() { return run_headless_host({}); }
