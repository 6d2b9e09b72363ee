#include "cmd/launcher/embed_windows.hpp"
