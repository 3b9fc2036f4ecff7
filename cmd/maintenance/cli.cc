#include "cmd/maintenance/cli.h"
