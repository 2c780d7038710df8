/*
 * Defines the tunables with their initial values, which hold until the host stores its own.
 */
#include "vesk_tunables.h"

int vesk_thread_pool_mode = 1;
int vesk_thread_pool_mode_ini = 0;
int vesk_sync_process_tp_cnt = 8;
int vesk_sync_file_tp_cnt = 8;
int vesk_async_common_tp_cnt = 16;
int vesk_max_event = 5000;
int vesk_mem_limit = 536870912;
int vesk_fips_mode_on = 0;
int vesk_running_on_kvva = 0;
uint64_t vesk_started_time_us = 0;
