#include "plugin/vpn_plugin.h"
