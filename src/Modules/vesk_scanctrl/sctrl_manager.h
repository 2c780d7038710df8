/* Scan control's module context and engine objects. The module operations
 * that drive them come with the module itself. */
#ifndef SCTRL_MANAGER_H
#define SCTRL_MANAGER_H

#include <stdint.h>

#define SCTRL_MAX_OBJS 8
#define SCTRL_STATE_INIT 1
#define SCTRL_STATE_PURGED 2

struct _am_eng_info;
struct scanctrl_am_config_manager_t;
struct scanctrl_am_vm_manager_t;
struct _sctrl_manager;
struct vesk_tessel_operations;

typedef struct _sctrl_obj {
    uint8_t threads;  /* events running on this object */
    uint8_t shutdown; /* 1: replaced, or the module stops */
    uint8_t state;    /* SCTRL_STATE_INIT, then SCTRL_STATE_PURGED */
    struct _am_eng_info *engine_manager;
    struct _sctrl_manager *sctrl_M;
    int32_t tessel_enable; /* the cloud switch at creation */
} sctrl_obj;

typedef struct _sctrl_manager {
    uint16_t obj_count;     /* max_objs */
    uint16_t current_index; /* above 7: none yet */
    uint16_t working_objs;  /* current and shutting down */
    struct _sctrl_obj *objs[SCTRL_MAX_OBJS];
    struct scanctrl_am_config_manager_t *config_manager;
    struct scanctrl_am_vm_manager_t *vm_manager;
    void *tessel_lib; /* set when the cloud library was opened by name */
    const struct vesk_tessel_operations *tessel_ops; /* or NULL */
    void *tessel_handle; /* the cloud module's context; NULL: no cloud queries */
    int32_t tessel_enable;
    int32_t last_conf_from_agent;
    uint8_t stopping;
} sctrl_manager;

#endif
