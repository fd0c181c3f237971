/* The messenger: the daemon's child that serves permission-map loads. */
#ifndef SWEEPER_MSG_H
#define SWEEPER_MSG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forks the messenger; returns at once in the daemon (ends it with status 1 if the fork fails). */
void start_messenger(void);

#ifdef __cplusplus
}
#endif

#endif
