#include "agent_server/turn/error.hpp"
