/*
 * Hands the command line to stowly::app::main and returns its exit status.
 */
#include "main/app.hpp"

int main(int argc, char** argv) { return stowly::app::main(argc, argv); }
