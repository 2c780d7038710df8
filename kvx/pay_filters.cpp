// Payload filters: rules, variables, options and the control elements.
#include "pay_filters.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "app_types.h"
#include "asm_optab.h"
#include "cfg_parse.h"
#include "cfg_settings.h"
#include "lex_types.h"

namespace {

// Flag bit saying that an instruction's b holds a register number; code_for sets it together with
// the register of v.
constexpr uint16_t kBReg = 0x400;

// Looks a name up in the flat array of alternating names and values that ends with a null pointer.
// The first match wins, and null means the attribute was not given.
const char *attr_of(const char **attr, const char *name) {
    for (int i = 0; attr[i]; i += 2)
        if (strcmp(attr[i], name) == 0)
            return attr[i + 1];
    return nullptr;
}

// The open filter sits in flt at index nflt, so it exists only while the vector is longer than
// that count. Callers have to handle null, which they do with defaults such as type 0.
kvx_fltdef *open_filter(kvx_pinfo *P) {
    return (size_t)P->nflt < P->flt.size() ? &P->flt[(size_t)P->nflt] : nullptr;
}

kvx_insn *emit(kvx_pinfo *P, uint16_t op, int32_t a) {
    return kvx_emit(P, op, a, 0);
}

kvx_block *top_block(kvx_pinfo *P) {
    return P->blocks.empty() ? nullptr : &P->blocks.back();
}

// --- control elements ----------------------------------------------------

void code_if(kvx_pinfo *P) {
    // The block remembers where the condition's code begins. Its label is the common end of the
    // branches: the number is handed out now and gets an instruction index in end_code_if, because
    // the length of the branches is not known yet.
    kvx_block b{KVX_BLK_PIF, (int32_t)P->ops.size()};
    b.label = P->next_label++;
    P->blocks.push_back(b);
}

void code_branch(kvx_pinfo *P, const char *el) {
    kvx_block *b = top_block(P);
    bool then = strcmp(el, "then") == 0;
    if (!b || b->kind != KVX_BLK_PIF) {
        errf(P, then ? "<then/> not directly inside <if>" : "else/elsif not directly inside <if>");
        return;
    }
    if (then) {
        if (b->then_seen || b->final_else) {
            errf(P, "misplaced <then/> clause");
            return;
        }
        b->then_seen = true;
        emit(P, KVX_OPC_NOP, 0);
        // The index of the IFTHEN is kept because its operand is only provisional. The next else,
        // elseif or end tag overwrites it with the place to continue when the condition fails.
        // With a condition ending at 12, the NOP is 13, the IFTHEN 14, and second becomes 14.
        b->second = (int32_t)P->ops.size();
        emit(P, KVX_OPC_IFTHEN, b->start);
        return;
    }
    if (b->final_else) {
        errf(P, "extraneous else clause");
        return;
    }
    if (!b->then_seen) {
        errf(P, "else without preceding <then> clause");
        return;
    }
    // Closes the branch before this clause. Continuing the example with a body at 15 and 16, the
    // NOP is 17 and the jump to the common end 18, so IFTHEN 14 gets operand 19, the first
    // instruction of the new clause. The patch has to follow both emits, or a failed condition
    // would land on the jump and skip the clause.
    int32_t branch = b->second, label = b->label;
    emit(P, KVX_OPC_NOP, 0);
    emit(P, KVX_OPC_LABELJUMP, label);
    b = top_block(P);
    if (branch >= 0)
        P->ops[(size_t)branch].a = (int32_t)P->ops.size();
    // At -1 the end tag finds no branch to patch, as is right after a final else. An elseif also
    // clears then_seen, so that its own then is accepted and sets second again.
    b->second = -1;
    if (strcmp(el, "else") == 0)
        b->final_else = true;
    else
        b->then_seen = false;
}

void code_for(kvx_pinfo *P, const char **attr) {
    kvx_insn first{KVX_OPC_TABLE_FIRST, 0, 1, 0};
    bool map = false, i = false, v = false;
    for (int k = 0; attr[k]; k += 2) {
        const char *a = attr[k], *val = attr[k + 1];
        int num = 0;
        // The register test is part of each condition below, so a known name whose value is not a
        // register also ends in the message for unrecognised attributes.
        bool reg = isreg(P, val, &num, false);
        if (strcmp(a, "map") == 0 && reg) {
            // The map's register takes the top four flag bits, and the mask keeps the rest, so the
            // attributes may come in any order: map register 3 together with v gives 0x3400.
            first.flags = (uint16_t)((first.flags & 0x0fff) | (num & 15) << 12);
            map = true;
        } else if (strcmp(a, "i") == 0 && reg) {
            first.a = num;
            i = true;
        } else if (strcmp(a, "v") == 0 && reg) {
            first.b = num;
            first.flags |= kBReg;
            v = true;
        } else {
            errf(P, "unrecognised attribute");
        }
    }
    if (!(map && i && v))
        errf(P, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
    P->ops.push_back(first);
    // The start is the index of the IFTHEN emitted below, not of the TABLE_FIRST: later rounds
    // jump back to the test while the first lookup runs once. The copy in loop lets the end tag
    // build a TABLE_NEXT with the same registers.
    kvx_block b{KVX_BLK_FOR, (int32_t)P->ops.size()};
    b.label = P->next_label++;  // the exit
    b.second = P->next_label++; // the next round
    b.loop = first;
    P->blocks.push_back(b);
    emit(P, KVX_OPC_IFTHEN, 0);
}

void code_break(kvx_pinfo *P, bool is_break) {
    const kvx_block *loop = nullptr;
    // Searches from the innermost block outwards and passes over if blocks, so a break inside an
    // if still leaves the nearest enclosing for.
    for (auto it = P->blocks.rbegin(); it != P->blocks.rend(); ++it)
        if (it->kind == KVX_BLK_FOR) {
            loop = &*it;
            break;
        }
    if (!loop) {
        errf(P, "<break/continue> not inside <for>");
        return;
    }
    // The jump carries a label, not an index, since neither the exit nor the next-round
    // instruction exists before the loop's end tag.
    emit(P, KVX_OPC_LABELJUMP, is_break ? loop->label : loop->second);
}

bool end_code_if(kvx_pinfo *P) {
    kvx_block *b = top_block(P);
    if (!b || b->kind != KVX_BLK_PIF)
        return false;
    // then_seen is false here either when no then came at all or when the last elseif has none of
    // its own. The block is closed all the same, so the enclosing block is on top again.
    if (!b->then_seen && !b->final_else)
        errf(P, "missing <then> clause");
    int32_t nop = (int32_t)P->ops.size();
    emit(P, KVX_OPC_NOP, 0);
    // second is still set when no else followed; the failed condition then continues at the
    // closing NOP, where the finished branches also arrive through the label.
    if (b->second >= 0)
        P->ops[(size_t)b->second].a = nop;
    imap_add(&P->ilabels, b->label, nop);
    P->blocks.pop_back();
    return true;
}

void end_code_for(kvx_pinfo *P) {
    kvx_block *b = top_block(P);
    if (!b || b->kind != KVX_BLK_FOR) {
        errf(P, "misplace end of <for> construct");
        return;
    }
    kvx_insn next = b->loop;
    next.op = KVX_OPC_TABLE_NEXT;
    // The order of these steps fixes the targets. With TABLE_FIRST at 20, the IFTHEN is 21, a body
    // of three runs from 22 to 24, TABLE_NEXT is 25, the jump back to 21 is 26 and TABLE_ENDFOR
    // 27. A continue resolves to 25; a break and the failed test both go to 28.
    imap_add(&P->ilabels, b->second, (int32_t)P->ops.size());
    P->ops.push_back(next);
    emit(P, KVX_OPC_JUMP, b->start);
    emit(P, KVX_OPC_TABLE_ENDFOR, 0);
    int32_t exit_at = (int32_t)P->ops.size();
    P->ops[(size_t)b->start].a = exit_at;
    imap_add(&P->ilabels, b->label, exit_at);
    P->blocks.pop_back();
}

bool control_element(kvx_pinfo *P, const char *el, const char **attr) {
    if (strcmp(el, "if") == 0)
        code_if(P);
    else if (strcmp(el, "then") == 0 || strcmp(el, "else") == 0 || strcmp(el, "elseif") == 0)
        code_branch(P, el);
    else if (strcmp(el, "for") == 0)
        code_for(P, attr);
    else if (strcmp(el, "break") == 0 || strcmp(el, "continue") == 0)
        code_break(P, el[0] == 'b');
    else
        return false;
    // True also after an error: the element was recognised and its message given, so the caller
    // must not report it a second time.
    return true;
}

// --- variables -------------------------------------------------------------

bool new_var(kvx_pinfo *P, const std::string &name, const char *quoted_form) {
    // One map holds both kinds of variable: globals under their own name, filter variables behind
    // their filter's number. Two filters may thus use the same name, but one may not define it
    // twice. The last parameter is the message's format and takes one string.
    if (smap_find(&P->allvars, name.c_str()) >= 0) {
        errf(P, quoted_form, name.c_str());
        return false;
    }
    smap_add(&P->allvars, name.c_str(), 0);
    return true;
}

void body_var(kvx_pinfo *P, const char **attr) {
    const char *name = attr_of(attr, "name");
    if (!name) {
        errf(P, "missing <name> for var");
        return;
    }
    // Errors of form and scope are only reported, and the variable is still registered; a missing
    // name or a name already taken ends the definition.
    if (!strchr(name, ':'))
        errf(P, "variable name %s is not of form prefix:name", name);
    const char *scope = attr_of(attr, "scope");
    if (!scope)
        errf(P, "scope=global must be specified for variable %s", name);
    else if (strcmp(scope, "global") != 0)
        errf(P, "variable name %s only global scope allowed in sub/context", name);
    if (!new_var(P, name, "variable %s is not globally unique"))
        return;
    // The value is the number of globals so far, so they are numbered from 0 in the order of their
    // definition.
    if (smap_add(&P->gvars, name, (int)P->gvars.m.size()) != 0)
        errf(P, "duplicate var definition %s", name);
}

void filter_var(kvx_pinfo *P, const char **attr) {
    const char *name = attr_of(attr, "name");
    if (!name) {
        errf(P, "missing <name> for var");
        return;
    }
    const char *scope = attr_of(attr, "scope");
    bool local = scope && (strcmp(scope, "filter") == 0 || strcmp(scope, "local") == 0);
    bool global = scope && strcmp(scope, "global") == 0;
    if (global) {
        errf(P, "global variable '%s' must be defined in conType", name);
        return;
    }
    if (!local)
        errf(P, "scope=filter|local must be specified for variable '%s'", name);
    if (strchr(name, ':'))
        errf(P, "filter scoped variable '%s' does not have prefix:name form", name);
    kvx_fltdef *f = open_filter(P);
    char q[32];
    snprintf(q, sizeof q, "%d:", f ? (int)f->id : 0);
    // Variable x of filter 12 is entered as "12:x"; without an open filter the number is 0.
    std::string qualified = q + std::string(name);
    if (!new_var(P, qualified, "variable '%s' is not globally unique"))
        return;
    int t = f ? f->apptype : 0;
    if (t >= (int)KVX_MAX_APPTYPES)
        t = 0;
    // Slots are counted per application type, not per filter, so filters of one type draw from the
    // same sequence. The value has the slot in its low half and the type above it: the third
    // variable of type 5 gets slot 2 and the value 0x50002. A type beyond the table counts as 0.
    uint32_t slot = P->type_nvars[t]++;
    if (smap_add(&P->cvars, qualified.c_str(), (int)((slot & 0xffff) | (uint32_t)t << 16)) != 0)
        errf(P, "duplicate var definition %s", qualified.c_str());
}

// --- options ---------------------------------------------------------------

void log_options(kvx_pinfo *P, const char **attr) {
    // In these three, -1 means not given. They are applied after the loop, so attribute order does
    // not matter, and an absent drop or data leaves the band's bit as an earlier element set it.
    int band = -1;
    int drop = -1, data = -1;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        if (strcmp(a, "band") == 0) {
            if (strcmp(v, "global") == 0) {
                band = 0;
            } else if (strcmp(v, "sys") == 0) {
                band = 2;
            } else if (strcmp(v, "uri") == 0) {
                band = 5;
            } else if (v[0] == '#' && kvx_is_int(v + 1) && intattr(v + 1) >= 0 &&
                       intattr(v + 1) <= 8) {
                band = intattr(v + 1);
            } else {
                errf(P, "invalid log band");
                // Band 0 stands in for the invalid one, which keeps the message about a missing
                // band from following this one.
                band = 0;
            }
        } else if (strcmp(a, "drop") == 0) {
            drop = intattr(v) & 1;
        } else if (strcmp(a, "data") == 0) {
            data = intattr(v) & 1;
        } else if (strcmp(a, "passive") == 0) {
            // accepted, nothing to do
        } else {
            errf(P, "unrecognised log option");
        }
    }
    if (band < 0) {
        errf(P, "no log band specified");
        return;
    }
    // Without the runtime record the attributes have still been checked; there is just nowhere to
    // store them.
    if (!P->rt)
        return;
    uint32_t &w = P->rt->logband[band];
    if (drop >= 0)
        w = drop ? (w | 1u << 31) : (w & ~(1u << 31));
    if (data >= 0)
        w = data ? (w | 1u << 30) : (w & ~(1u << 30));
}

// "|hex bytes|" into a set of 256 bits.
bool byte_list(kvx_pinfo *P, const char *v, uint8_t set[32]) {
    size_t n = strlen(v);
    if (n < 2 || v[0] != '|' || v[n - 1] != '|') {
        errf(P, "invalid hex char list");
        return false;
    }
    std::string bytes;
    // The result has to equal the full length, so decoding that ends before the last pipe rejects
    // the list and leaves the set untouched.
    if (hexpipe(P, v, n, 0, &bytes) != (long)n)
        return false;
    // Byte c is bit c % 8 of set[c / 8]: 0x0d is bit 5 and 0x0a bit 2 of set[1], which together
    // add 0x24. Bits are only added, so repeated lists accumulate.
    for (unsigned char c : bytes)
        set[c / 8] = (uint8_t)(set[c / 8] | 1u << (c % 8));
    return true;
}

void urioptions(kvx_pinfo *P, const char **attr) {
    kvx_uriopt &u = P->uriopt;
    P->uriopt_used = true;
    struct flag_attr {
        const char *name;
        uint32_t bit;
    };
    static constexpr flag_attr flags[] = {
        {"latin1_raw", KVX_URI_LATIN1_RAW},
        {"ctrl_raw", KVX_URI_CTRL_RAW},
        {"latin1_uri", KVX_URI_LATIN1_URI},
        {"latin1_query", KVX_URI_LATIN1_QUERY},
        {"nocheck_traversal", KVX_URI_NOCHECK_TRAVERSAL},
    };
    struct num_attr {
        const char *name;
        uint16_t kvx_uriopt::*field;
    };
    static constexpr num_attr nums[] = {
        {"max_pathdepth", &kvx_uriopt::max_pathdepth},
        {"max_pathlen", &kvx_uriopt::max_pathlen},
        {"detect_pathdepth", &kvx_uriopt::detect_pathdepth},
        {"detect_traversal", &kvx_uriopt::detect_traversal},
        {"detect_illegalchar", &kvx_uriopt::detect_illegalchar},
        {"detect_invalidutf8", &kvx_uriopt::detect_invalidutf8},
        {"detect_invalidhex", &kvx_uriopt::detect_invalidhex},
        {"detect_uripathlen", &kvx_uriopt::detect_uripathlen},
        {"detect_disabledchar", &kvx_uriopt::detect_disabledchar},
        {"detect_doubledecode", &kvx_uriopt::detect_doubledecode},
    };
    static_assert(sizeof nums / sizeof nums[0] == 10, "URI numbers");
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        // Once an attribute is handled, done keeps both table loops from matching it; if it is
        // still false at the end, no group knew the name.
        bool done = false;
        if (strcmp(a, "raw_disallowed") == 0) {
            if (byte_list(P, v, u.raw_disallowed))
                u.flags_hi = (uint16_t)(u.flags_hi | KVX_URI_RAW_SET >> 16);
            done = true;
        } else if (strcmp(a, "uri_disallowed") == 0) {
            byte_list(P, v, u.uri_disallowed);
            done = true;
        } else if (strcmp(a, "query_disallowed") == 0) {
            byte_list(P, v, u.query_disallowed);
            done = true;
        }
        for (const flag_attr &f : flags)
            if (!done && strcmp(a, f.name) == 0) {
                // The constants are 32-bit masks, but the record holds only their upper half, so a
                // mask of 0x00040000 is applied as 0x0004.
                uint16_t bit = (uint16_t)(f.bit >> 16);
                u.flags_hi =
                    (intattr(v) & 1) ? (uint16_t)(u.flags_hi | bit) : (uint16_t)(u.flags_hi & ~bit);
                done = true;
            }
        for (const num_attr &n : nums)
            if (!done && strcmp(a, n.name) == 0) {
                u.*n.field = (uint16_t)intattr(v);
                done = true;
            }
        if (!done)
            errf(P, "unrecognised attribute");
    }
}

void filter_options(kvx_pinfo *P, const char **attr) {
    kvx_fltdef *f = open_filter(P);
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        uint32_t bit = strcmp(a, "packet_reset") == 0    ? KVX_FLT_PACKET_RESET
                       : strcmp(a, "message_reset") == 0 ? KVX_FLT_MESSAGE_RESET
                       : strcmp(a, "debug_mode") == 0    ? KVX_FLT_DEBUG
                                                         : 0;
        if (!bit) {
            errf(P, "unrecognised attribute");
            continue;
        }
        bool on = intattr(v) & 1;
        if (f) {
            if (on)
                kvx_fltdef_set(f, bit);
            else
                kvx_fltdef_clear(f, bit);
        }
        // One filter in debug mode is enough to set the flag of the whole compile. Switching
        // debug_mode off clears the filter's own bit only.
        if (bit == KVX_FLT_DEBUG && on)
            P->flags |= KVX_PF_DEBUG_LOG;
    }
}

// --- rules -----------------------------------------------------------------

bool two_numbers(const char *v, int *lo, int *hi) {
    // The extra %c detects trailing text. "5,10" converts two items and is accepted, "5,10x"
    // converts three and then fails the single-number form too, while "7" gives 7 for both limits.
    char tail;
    int n = sscanf(v, "%d,%d%c", lo, hi, &tail);
    if (n == 2)
        return true;
    if (sscanf(v, "%d%c", lo, &tail) == 1) {
        *hi = *lo;
        return true;
    }
    return false;
}

void append_tag_rule(kvx_pinfo *P, int tag, const kvx_rule &r) {
    // An append starts with at least 128 free entries: an empty list reserves 128, and the next
    // append finds 127 free and asks for 128 + 64 + 128 = 320. Growth moves the records, which is
    // why the current rule is kept as a tag and an index, not as a pointer.
    std::vector<kvx_rule> &list = P->tag_rules[tag];
    // Capacity 128 at first, then by half and 128 more.
    if (list.capacity() - list.size() < 128)
        list.reserve(list.capacity() + list.capacity() / 2 + 128);
    list.push_back(r);
}

// The pattern's decoded bytes go to the pool; its length must fit the
// record's length byte.
void store_pattern(kvx_pinfo *P, const char *pat, kvx_rule *r) {
    kvx_pattern dec;
    if (parsepat(P, pat, strlen(pat), &dec) != 0)
        return;
    std::string bytes;
    const kvx_patpart &first = dec.parts[0];
    for (uint8_t c : first.classes)
        bytes.push_back((char)c);
    bytes += first.fixed;
    // Everything up to here belongs to the first part, everything after it to the trailing parts.
    // With two classes and "GET" first, then one class and "ab", len is 8, skiplead 2 and
    // skiptrail 3, which leaves the three bytes of "GET" between them.
    size_t matched_end = bytes.size();
    for (size_t k = 1; k < dec.parts.size(); k++) {
        for (uint8_t c : dec.parts[k].classes)
            bytes.push_back((char)c);
        bytes += dec.parts[k].fixed;
    }
    // Checked before any field is set: a pattern that is too long leaves the record without one.
    // The limit also makes the two skip counts fit their bytes.
    if (bytes.size() > 255) {
        errf(P, "pattern too long");
        return;
    }
    r->pat = addstrn(P, bytes.data(), bytes.size());
    r->len = (uint8_t)bytes.size();
    r->skiplead = (uint8_t)first.classes.size();
    r->skiptrail = (uint8_t)(bytes.size() - matched_end);
}

void start_rule(kvx_pinfo *P, const char *el, const char **attr) {
    kvx_fltdef *f = open_filter(P);
    bool counter = strcmp(el, "counter") == 0, init = strcmp(el, "init") == 0;
    P->in_rule_elem = true;
    P->rule_record = false;
    // Marks where this rule's code begins; end_rule compares it with the code size to see whether
    // any code was added.
    P->rule_code = (int32_t)P->ops.size();
    P->jump_max = 0;
    P->cur_rule_tag = -1;
    P->cur_rule_idx = -1;

    int tag;
    if (strcmp(el, "uri") == 0)
        tag = 2;
    else if (strcmp(el, "uriquery") == 0)
        tag = 3;
    else if (P->cur_tag != 0)
        tag = P->cur_tag;
    else
        tag = (strcmp(el, "bwd") == 0 || strcmp(el, "rev") == 0) ? 1 : 0;

    bool pending = P->counter_pending;
    // A pending counter dictates the tag and expects a counter element. Another element is
    // reported but still processed as the rule for that counter.
    if (pending) {
        tag = P->pending_tag;
        if (!counter)
            errf(P, "missing counter");
    } else if (counter) {
        errf(P, "counter without rule");
        // With the flag cleared, end_rule does not take this element's end tag, so nothing is
        // closed that was never opened.
        P->in_rule_elem = false;
        return;
    }
    P->code_rule = true;
    // An element without attributes contributes only its code. An init, a counter or a rule with a
    // pending counter needs a record even then.
    if (!attr[0] && !init && !counter && !pending) {
        P->code_rule = false; // a plain rule: no record
        return;
    }

    kvx_rule r = {};
    r.code = (int32_t)P->ops.size();
    int type = f ? f->apptype : 0;
    r.serial = f ? f->number : 0;
    r.apptype = (uint8_t)type;
    r.state = (uint8_t)P->cur_state;
    // The state, cmask and ctest in force around the rule are the defaults; attributes replace
    // them for this record alone.
    uint64_t cmask = P->cmask & 15, ctest = P->ctest & 15;
    bool has_max = false, gap = false, tag_given = false;
    const char *pat = nullptr, *event = nullptr;
    if (init)
        r.flags |= KVX_RULE_INIT;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        int lo = 0, hi = 0;
        if (strcmp(a, "pat") == 0) {
            pat = v;
        } else if (strcmp(a, "event") == 0) {
            event = v;
        } else if (strcmp(a, "state") == 0) {
            r.state = (uint8_t)get_state(v);
        } else if (strcmp(a, "cmask") == 0) {
            cmask = (uint64_t)intattr(v) & 15;
        } else if (strcmp(a, "ctest") == 0) {
            ctest = (uint64_t)intattr(v) & 15;
        } else if (strcmp(a, "distmin") == 0) {
            r.distmin = (int16_t)intattr(v);
        } else if (strcmp(a, "distmax") == 0) {
            r.distmax = (int16_t)intattr(v);
            has_max = true;
        } else if (strcmp(a, "dist") == 0 || strcmp(a, "offset") == 0) {
            if (two_numbers(v, &lo, &hi)) {
                r.distmin = (int16_t)lo;
                r.distmax = (int16_t)hi;
                has_max = true;
            }
            if (a[0] == 'o')
                r.flags |= KVX_RULE_OFFSET;
        } else if (strcmp(a, "case") == 0) {
            if (intattr(v) & 1)
                r.flags |= KVX_RULE_CASE;
        } else if (strcmp(a, "gap") == 0) {
            gap = true;
            int cls = v[0] && !v[1] ? getclass((unsigned char)v[0]) : -1;
            if (cls < 0)
                errf(P, "invalid gap class");
            else
                r.gap = (uint8_t)cls;
        } else if (strcmp(a, "tag") == 0) {
            tag = get_tag(P, v);
            tag_given = true;
        } else if (strcmp(a, "reverse") == 0) {
            if (boolattr(v)) {
                tag = get_tag(P, "bwd");
                tag_given = true;
            }
        } else {
            errf(P, "unrecognised attribute\n");
        }
    }
    if (gap && !has_max)
        errf(P, "must specify (max)distance constraint with gap");
    // Both values are four bits wide and sit above the single flag bits: cmask 3 and ctest 1 give
    // 0x310000000000.
    r.flags |= cmask << 44 | ctest << 40;
    uint8_t tflags = type < (int)KVX_MAX_APPTYPES ? P->type_flags[type] : 0;
    if (tflags & KVX_TF_TCP)
        r.flags |= KVX_RULE_TYPE_TCP;
    if (tflags & KVX_TF_UDP)
        r.flags |= KVX_RULE_TYPE_UDP;

    if (!event && (tag == 0 || tag == 1) && P->rt && type < (int)KVX_MAX_APPTYPES) {
        // The type's first record notes which direction has rules. This has to come before the
        // shift by 6 below, so that rules of inbound filters are noted under tags 0 and 1 too; an
        // init counts for both.
        size_t first = P->rt->type_first_rec[type];
        if (first < P->apprecs.size()) {
            uint32_t &w = P->apprecs[first].flags;
            if (init)
                w |= KVX_APP_TAG0_RULES | KVX_APP_TAG1_RULES;
            else
                w |= tag == 0 ? KVX_APP_TAG0_RULES : KVX_APP_TAG1_RULES;
        }
    }
    // An inbound filter's rules move from tag 0 to 6 and from 1 to 7, unless a surrounding tag or
    // the rule's own attribute chose the list.
    if ((tag == 0 || tag == 1) && f && (kvx_fltdef_flags(f) & KVX_FLT_INBOUND) && P->cur_tag == 0 &&
        !tag_given)
        tag += 6;

    if (tag + 1 > P->ntags_used)
        P->ntags_used = tag + 1;
    if (init)
        P->tag_inits[tag]++;
    P->rule_record = true;

    if (event) {
        int n = smap_find(&P->events, event);
        if (n < 0)
            errf(P, "event name '%s' not defined", event);
        if (pat)
            errf(P, "pattern cannot be specified for event rule");
        // An event rule keeps the event's number in pat. An undefined name gets 0, and the record
        // is still added, so the code that follows has a rule to belong to.
        r.pat = n < 0 ? 0 : n;
        P->event_rules.push_back(r);
        P->event_rule = true;
        P->cur_rule_tag = KVX_EVENT_LIST;
        P->cur_rule_idx = (int32_t)P->event_rules.size() - 1;
        return;
    }
    if (pat)
        store_pattern(P, pat, &r);
    append_tag_rule(P, tag, r);
    int32_t idx = (int32_t)P->tag_rules[tag].size() - 1;
    P->cur_rule_tag = tag;
    P->cur_rule_idx = idx;
    if (pending && !init) {
        // Maps the counter to its rule's index, with -1 for counters that have none: counter 3 in
        // an empty map makes it four entries long, the first three -1. An init leaves the counter
        // pending for the rule after it.
        std::vector<int32_t> &map = P->counter_rule[tag];
        if (map.size() <= (size_t)P->pending_counter)
            map.resize((size_t)P->pending_counter + 1, -1);
        map[(size_t)P->pending_counter] = idx;
        P->counter_pending = false;
    }
}

bool is_rule_element(const char *el) {
    static constexpr const char *names[] = {"rule", "fwd",  "uri", "uriquery",
                                            "rev",  "init", "bwd", "counter"};
    for (const char *n : names)
        if (strcmp(n, el) == 0)
            return true;
    return false;
}

void end_rule(kvx_pinfo *P) {
    if (P->rule_record)
        P->cur_rules++;
    // Tested before the BREAKs are added: a jump may reach the index just past the rule's code,
    // which is the first BREAK, but nothing beyond it.
    if (P->jump_max > (int32_t)P->ops.size())
        errf(P, "jump outside instruction block");
    if ((int32_t)P->ops.size() == P->rule_code && P->rule_record)
        notef(P, "rule does not have code block");
    // A record's code index has to point at an instruction, so a rule without code gets the BREAKs
    // as well. For a record with code 40 and nothing emitted they land at 40 and 41. A plain
    // element without code adds nothing.
    if ((int32_t)P->ops.size() > P->rule_code || P->rule_record) {
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
        kvx_emit(P, KVX_OP_BREAK, 0, 0);
    }
    P->in_rule_elem = false;
    P->rule_record = false;
    P->code_rule = false;
    P->event_rule = false;
    P->jump_max = 0;
    P->cur_rule_tag = -1;
    P->cur_rule_idx = -1;
}

} // namespace

// Finds the record anew from tag and index at each call. The pointer holds only until the next
// append to that list, so callers should not keep it.
kvx_rule *kvx_current_rule(kvx_pinfo *P) {
    int t = P->cur_rule_tag;
    int32_t i = P->cur_rule_idx;
    if (i < 0)
        return nullptr;
    std::vector<kvx_rule> *list = t == KVX_EVENT_LIST             ? &P->event_rules
                                  : (t >= 0 && t < (int)KVX_TAGS) ? &P->tag_rules[t]
                                                                  : nullptr;
    return list && (size_t)i < list->size() ? &(*list)[(size_t)i] : nullptr;
}

void parsePayloadFilter(kvx_pinfo *P, const char *el, const char **attr) {
    // Control elements come first because they are accepted in contexts as well as in filters; of
    // the other elements a context takes only var.
    if (control_element(P, el, attr))
        return;
    if (P->state == KVX_ST_CONTEXT) {
        if (strcmp(el, "var") == 0)
            body_var(P, attr);
        else
            errf(P, "unrecognised element %s", el);
        return;
    }
    if (strcmp(el, "var") == 0) {
        filter_var(P, attr);
    } else if (strcmp(el, "log_options") == 0) {
        log_options(P, attr);
    } else if (strcmp(el, "urioptions") == 0) {
        urioptions(P, attr);
    } else if (strcmp(el, "filter_options") == 0) {
        filter_options(P, attr);
    } else if (strcasecmp(el, "SystemSetting") == 0) {
        parse_system_setting(P, el, attr);
    } else if (is_rule_element(el) && !P->in_rule_elem) {
        // Rule elements do not nest: one inside another falls through to the message for
        // unexpected elements.
        start_rule(P, el, attr);
    } else {
        errf(P, "unexpected element");
    }
}

bool kvx_language_end(kvx_pinfo *P, const char *el) {
    if (P->state == KVX_ST_CONTEXT || P->state == KVX_ST_PAYLOAD) {
        if (P->state == KVX_ST_PAYLOAD && P->in_rule_elem && is_rule_element(el)) {
            end_rule(P);
            return true;
        }
        if (strcmp(el, "if") == 0 && end_code_if(P))
            return true;
        // Reached when the innermost open block is not an if. The tag is reported and counted as
        // taken, and the block stays open.
        if (strcmp(el, "if") == 0) {
            errf(P, "missing <then> clause");
            return true;
        }
        if (strcmp(el, "for") == 0) {
            end_code_for(P);
            return true;
        }
    }
    return kvx_lex_end(P, el);
}
