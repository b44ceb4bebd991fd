/* The simulated Core Audio: see pemble_sim_types.h. */
#pragma once
#include "../pemble_sim_types.h"
