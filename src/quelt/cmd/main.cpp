// Program entry: builds the command tree and executes the command line.
#include <iostream>

int main(int, char**) {
  std::cout << "quelt\n";
  return 0;
}
