// Shipped programs: no test faults.
#include "common/test_faults.h"

void ArmTestFaults() {}
