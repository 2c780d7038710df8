// The records of the compiled filter file: their layout checks compile
// here first, and the one function that frees what a top record owns.
#include "kvx_records.h"

#include <stdlib.h>

// Releases a configuration from the leaves up, because the rules and packet records hold the
// pointers to their own arrays and must go last. Each pointer has to be null or come from malloc,
// so a partly filled configuration is fine, but an image mapped by the reader is not: its pointers
// lead into one buffer. Pointers in the top record are reset, which makes a second call harmless,
// while its counts keep their old values.
extern "C" void kvx_config_free(kvx_topcfg *top) {
    free(top->micro_dir1);
    free(top->micro_other);
    free(top->logpolicies);
    top->micro_dir1 = top->micro_other = nullptr;
    top->logpolicies = nullptr;
    if (kvx_pkttab *pt = top->pkt) {
        kvx_vec *v[] = {&pt->ifcfgs, &pt->filters, &pt->schedules, &pt->macs,     &pt->strpool,
                        &pt->users,  &pt->ports,   &pt->ranges,    &pt->addrmasks};
        for (kvx_vec *e : v)
            free(e->ptr);
        free(pt);
        top->pkt = nullptr;
    }
    if (kvx_ruletab *rt = top->rules) {
        // Visits the whole fixed array, not just the first ndesc entries, so unused descriptors
        // must hold null pointers.
        for (kvx_patdesc &d : rt->desc) {
            free(d.dense), free(d.start), free(d.sparse), free(d.fail);
            free(d.firstmatch), free(d.match), free(d.aux), free(d.counters);
        }
        void *p[] = {rt->type_first_filter,
                     rt->type_filter_count,
                     rt->type_convars,
                     rt->globals,
                     rt->apprecs,
                     rt->dynports,
                     rt->fltdefs,
                     rt->strpool,
                     rt->pairs,
                     rt->bytetab,
                     rt->event_first,
                     rt->eventrules,
                     rt->lexops,
                     rt->insns,
                     rt->bytesets,
                     rt->regexes,
                     rt->strs,
                     rt->contexts,
                     rt->sbtab1,
                     rt->sbtab2};
        for (void *e : p)
            free(e);
        free(rt);
        top->rules = nullptr;
    }
}
