#include "cmd/launcher/play_windows.hpp"
