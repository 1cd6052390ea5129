// The program file: the station's program block.
#include "platform/os/KvDescriptorLimit.h"
#include "station/VeltraApp.h"

int main(int argc, char** argv) {
  // Every forwarded connection holds a socket and a wake-up event.
  KvRaiseDescriptorLimit();
  return VeltraProgramMain(argc, argv);
}
