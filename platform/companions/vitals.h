/* libvesk_vitals stand-in: the health check the command handler calls after
 * each configuration; it only counts. */
#ifndef VITALS_H
#define VITALS_H

#ifdef __cplusplus
extern "C" {
#endif

int DoHealthCheck(void);
int vitals_standin_calls(void);

#ifdef __cplusplus
}
#endif

#endif
