#pragma once
#include "kw_display.h"
