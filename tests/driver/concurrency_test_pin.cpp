// The test pins for the concurrency executable, which does not link the unit tests'
// sources.
#include "tests/driver/test_pin.cpp"
