/*
 * Entry point: hands the command line to WindProbeMain and returns its status.
 */
#include "windprobe.h"

int main(int argc, char** argv)
{
    return WindProbeMain(argc, argv);
}
