// Process entry of the tallywick executable.
#include <cstdio>

int main() {
  std::printf("Tallywick %s\n", TALLYWICK_VERSION);
  return 0;
}
