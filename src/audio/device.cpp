#include "audio/device.h"
