#pragma once
// Why a serve-mode stream ended, said once: a phone that keeps registering while the
// capture keeps failing must learn the cause without flooding the log.

#include <string_view>

#include "platform/error.h"

namespace sender {

// Logs "<path>: stream error: <message>" for a stream that ended with an error other
// than cancellation, at most once a minute for each distinct message. Nothing for a
// clean end. path is the loop's prefix, "WiFi" or "USB".
void reportStreamError(std::string_view path, const platform::Status& ended);

}  // namespace sender
