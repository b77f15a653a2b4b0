#pragma once
// Until every test includes "support/LogCapture.h" directly.
#include "support/LogCapture.h"
