#include <string>
#include <vector>

#include "app/app_main.hpp"

int main(int argc, char** argv) {
  return pelmo::app::app_main(std::vector<std::string>(argv + 1, argv + argc));
}
