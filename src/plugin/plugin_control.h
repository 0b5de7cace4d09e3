/* User controls: the control definitions taken from the plugin's
 * configuration, the control elements on the card, the per-period reading of
 * their values, the band control names and the band centre frequencies.
 * Usable from C and C++. */
#ifndef CORVALUNE_PLUGIN_CONTROL_H
#define CORVALUNE_PLUGIN_CONTROL_H

#include <stdint.h>

#include <alsa/asoundlib.h>

#include "band_table.h"
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control definitions: a NULL-terminated array of private deep copies of the
 * definition nodes, in the order they were added.  An empty list is one NULL
 * slot; a list of n definitions has exactly n + 1 slots. */
typedef snd_config_t **snd_config_list;

/* One configured control: its value container, element identifier, element
 * info (whose name the reader dispatches on) and a control handle of its own.
 * The record owns all four.  Then how the reader takes the element's value
 * (a user_control_reading, fixed from the name and the element's type when
 * the element is found or made; 0 until then), the band of a band control,
 * whether the last read failed (a spell of failed reads is logged once) and
 * whether this control's open added the element. */
typedef struct user_control {
    snd_ctl_elem_value_t *value;
    snd_ctl_elem_id_t *id;
    snd_ctl_elem_info_t *info;
    snd_ctl_t *ctl;
    int reading;
    int band;
    int read_failing;
    int created;
} user_control;

/* How the reader takes a control's element. */
enum user_control_reading {
    USER_CONTROL_READING_UNDECIDED = 0,
    USER_CONTROL_READING_MISSING,   /* no value: the control counts as absent */
    USER_CONTROL_READING_SWITCH_BOOLEAN,
    USER_CONTROL_READING_SWITCH_INTEGER,
    USER_CONTROL_READING_SWITCH_INTEGER64,
    USER_CONTROL_READING_SWITCH_ENUMERATED,
    USER_CONTROL_READING_BAND_INTEGER,
    USER_CONTROL_READING_BAND_INTEGER64,
};

/* NULL-terminated array of owned user_control records, in definition order;
 * exactly n + 1 slots for n controls. */
typedef user_control **user_control_list;

/* A new empty definition list, or NULL when memory is short. */
CORVALUNE_EXPORT snd_config_list plugin_control_new_config_list(void);
/* Appends a deep copy of config.  configs may be NULL (an empty list).  The
 * array may move: use the returned list from then on, never the old one.
 * When memory is short the list is released and the result is NULL. */
CORVALUNE_EXPORT snd_config_list plugin_control_add_config(snd_config_list configs,
                                                           snd_config_t *config);
/* Releases every copy and the array; NULL is allowed. */
CORVALUNE_EXPORT void plugin_control_free_config_list(snd_config_list configs);

/* A new empty control list, or NULL when memory is short. */
CORVALUNE_EXPORT user_control_list plugin_control_new_user_control_list(void);
/* Makes sure that every defined control exists on its card (creating and
 * initialising the missing ones) and appends one user_control per definition
 * to *user_controls.  The card is the definition's, or else the card of pcm.
 * Returns 0, or the negative code of the first failure; *user_controls then
 * holds the controls completed before it (an element added for the failing
 * one is removed again). */
CORVALUNE_EXPORT int plugin_control_load_user_controls(snd_config_list configs, snd_pcm_t *pcm,
                                                       user_control_list *user_controls);
/* Releases every control (closing its handle; the element stays on the card)
 * and the array; NULL is allowed. */
CORVALUNE_EXPORT void plugin_control_free_user_control_list(user_control_list user_controls);

/* Reads every control once: "Corvalune Enabled" sets *enabled, each band
 * control sets gains[band] (PLUGIN_CONTROL_N_BANDS entries).  Only member 0
 * counts; whatever no control provides keeps its value.  A control whose
 * read fails gives the value it last read (logged at the first failure of a
 * spell).  Returns 0, else the first negative code of a failed read, or -1
 * for a control it cannot use (logged once). */
CORVALUNE_EXPORT int plugin_control_read_user_control_values(unsigned char *enabled,
                                                             int32_t *gains,
                                                             user_control_list user_controls);

/* Fills PLUGIN_CONTROL_N_BANDS centre frequencies in Hz, lowest band first. */
CORVALUNE_EXPORT void plugin_control_get_center_frequencies(double *band_frequencies);

/* Internal to the unit; declared here for its tests. */

/* Parses one control definition into the element identifier (written only on
 * success), the card (-1 when none is named) and the member count (1 or 2).
 * Faults are reported through libasound's error reporter. */
int plugin_control_parse_control_id(snd_config_t *config, snd_ctl_elem_id_t *ctl_id, int *cardp,
                                    int *cchannels);

/* 1 with *band set when name is a valid band control name, else 0 after
 * logging why.  The caller has already matched the "Corvalune Band" prefix. */
int plugin_control_get_band_index(const char *name, uint32_t *band);

/* Makes one record with its identifier, info and value allocated; on failure
 * logs, releases what was made and returns the code. */
int plugin_control_new_user_control(user_control **control);
/* Appends control to the list whose variable's address is given; -ENOMEM
 * (the list unchanged) when memory is short. */
int plugin_control_add_user_control(user_control_list *user_controls, user_control *control);
/* Removes from their cards the elements that the loading of these controls
 * added, for an open that is refused after it; NULL is allowed. */
void plugin_control_remove_created_elements(user_control_list user_controls);
/* Releases one record and closes its handle; NULL is allowed. */
void plugin_control_free_user_control(user_control *control);

#ifdef __cplusplus
}
#endif

#endif
