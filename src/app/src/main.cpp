#include "app/lib.hpp"

int main(int argc, char** argv) { return velto_zozevadir_lib::run(argc, argv); }
