// Former home of the finite tests, the message style and the size checks,
// which now live by concern in the headers below. Kept so that sources not
// yet moved over keep compiling; include the header of the concern instead.
#pragma once

#include "foundations/counts.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"
