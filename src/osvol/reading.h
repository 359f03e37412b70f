#pragma once

namespace osvol {

// One observation of a sink's state.
struct Reading {
  double Percent = 0;  // the sink's volume in percent; 100 leaves the sound unchanged
  bool Muted = false;
};

}  // namespace osvol
