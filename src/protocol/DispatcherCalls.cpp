// placeholder until the call procedure lands
#include "protocol/DispatcherCalls.h"
