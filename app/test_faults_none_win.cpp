// Shipped programs: no test faults.
#include "app/test_faults.h"

void ArmTestFaults() {}
