// densify: dense labelling of video frames from labelled trajectories.
#include "densify/frame_loop.h"

int main(int argc, char** argv) { return densifyMain(argc, argv); }
