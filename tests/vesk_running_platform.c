/* Test binaries stand in for the host, which defines the running platform
 * (1 agent on the host, 2 virtual appliance); tests may change it. */
int vesk_running_platform = 1;
