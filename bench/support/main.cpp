// The main of every bench_* program that has no reporting of its own.
#include "run.h"

int main(int argc, char** argv) { return twk_bench::run(argc, argv); }
