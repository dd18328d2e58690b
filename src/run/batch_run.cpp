#include "io/run_error.h"
