#include <string>
#include <vector>

#include "app/app_main.hpp"
#include "platform/heap_release.hpp"

int main(int argc, char** argv) {
  release_large_blocks_to_system();
  return app_main(std::vector<std::string>(argv + 1, argv + argc));
}
