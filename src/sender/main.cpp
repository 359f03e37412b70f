// orvalcast-sender: plays the desktop's sound on a phone.

#include "sender/app.h"
#include "sender/options.h"

int main(int argc, char** argv) {
  sender::App app(sender::ParseOptionsOrExit(argc, argv));
  return app.Run();
}
