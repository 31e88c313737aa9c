#include "feed/poll_server.h"
