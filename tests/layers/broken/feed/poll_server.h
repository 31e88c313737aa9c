#include "peers/peers.h"
#include "store/store.h"
