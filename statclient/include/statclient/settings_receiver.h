#pragma once
// The receiver of server-pushed settings lives with the settings store; this is the name the
// installer includes next to the rest of the client's surface.
#include "statclient/settings/settings_receiver.h"
