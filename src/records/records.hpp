// Every shared record, enumeration and error type in one include.
#pragma once

#include "records/capture.hpp"
#include "records/cloud.hpp"
#include "records/enums.hpp"
#include "records/errors.hpp"
#include "records/json.hpp"
#include "records/library.hpp"
#include "records/recap.hpp"
#include "records/settings.hpp"
