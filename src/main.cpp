/*
 * Entry point: hands the arguments to run, then returns status 0.
 */
#include "run.h"

int main(int argc, char** argv) {
  brevol::run(argc, argv);
  return 0;
}
