// The program file: the station's program block.
#include "station/VeltraApp.h"

int main(int argc, char** argv) { return VeltraProgramMain(argc, argv); }
