// zyltool's entry point; the program lives in tool/zyltool.cpp, which the
// tests link as a library and run in-process.
#include "tool/zyltool.h"

int main(int argc, char **argv) { return zyl::tool::main(argc, argv); }
