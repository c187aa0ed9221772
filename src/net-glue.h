#pragma once
// The connection, body-transfer and utility calls the HTTP client and the
// retrieval driver use, in one include.

#include "connect.h"
#include "retr.h"
#include "utils.h"
