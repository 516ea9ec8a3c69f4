#pragma once

// Precompiled header shared by the test programs.
#include "core/pch.h"

#include <gtest/gtest.h>
