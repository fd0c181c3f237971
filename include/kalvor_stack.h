/* Intrusive doubly linked lists that also serve as stacks (push and pop at the head). */
#ifndef KALVOR_STACK_H
#define KALVOR_STACK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callers embed a link in their own record and recover the record with ONEWAY_LIST_ENTRY, so
   nothing here allocates, frees or locks. The list functions change only links; the stack
   functions wrap them and keep a count beside the list. */
typedef struct oneway_list_elem_s {
  struct oneway_list_elem_s *next;
  struct oneway_list_elem_s *prev;
} oneway_list_elem_t;

typedef struct oneway_list_head_s {
  oneway_list_elem_t *first;
} oneway_list_head_t;

/* The record that holds `member` at address `ptr`. */
#define ONEWAY_LIST_ENTRY(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

static inline void oneway_list_init(oneway_list_head_t *head) { head->first = NULL; }

static inline void oneway_list_push(oneway_list_head_t *head, oneway_list_elem_t *elem) {
  elem->prev = NULL;
  elem->next = head->first;
  if (head->first) head->first->prev = elem;
  head->first = elem;
}

/* The element must be on this very list: without a predecessor it is taken for the first, so an
   unlinked one would set head->first to NULL and drop the whole list. */
static inline void oneway_list_remove(oneway_list_head_t *head, oneway_list_elem_t *elem) {
  if (elem->prev)
    elem->prev->next = elem->next;
  else
    head->first = elem->next;
  if (elem->next) elem->next->prev = elem->prev;
  /* A loop that removes elements must read next beforehand. */
  elem->next = elem->prev = NULL;
}

static inline oneway_list_elem_t *oneway_list_pop(oneway_list_head_t *head) {
  oneway_list_elem_t *elem = head->first;
  if (elem) oneway_list_remove(head, elem);
  return elem;
}

typedef struct kalvor_stack_head_s {
  /* Kept by kalvor_stack_push and kalvor_stack_pop only; oneway_list_remove on the inner head
     leaves it unchanged. */
  uint32_t totalelems;
  oneway_list_head_t head;
} kalvor_stack_head_t;

static inline void kalvor_stack_init(kalvor_stack_head_t *st) {
  st->totalelems = 0;
  oneway_list_init(&st->head);
}

static inline void kalvor_stack_push(kalvor_stack_head_t *st, oneway_list_elem_t *elem) {
  oneway_list_push(&st->head, elem);
  st->totalelems++;
}

static inline oneway_list_elem_t *kalvor_stack_pop(kalvor_stack_head_t *st) {
  oneway_list_elem_t *elem = oneway_list_pop(&st->head);
  /* Popping an empty stack must not wrap the unsigned count from 0 to 4294967295. */
  if (elem) st->totalelems--;
  return elem;
}

static inline oneway_list_elem_t *kalvor_stack_top(const kalvor_stack_head_t *st) { return st->head.first; }

#ifdef __cplusplus
}
#endif

#endif
