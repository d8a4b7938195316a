/*
 * Hands the command line to run_program and returns its exit status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return tarnwick::run_program(argc, argv);
}
