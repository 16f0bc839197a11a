/*
 * Simulated mixer of the board's sound card: an ALSA external control
 * plugin (type "korasim") with the two controls the players use,
 * "PCM Playback Volume" (two channels) and "LO DAC Playback Switch" (two
 * channels), which the simple mixer shows as the elements "PCM" and
 * "LO DAC". Every change is written to a state file, replaced atomically,
 * so that another process can read what the mixer was set to; like a real
 * card's mixer the settings outlive a close, so an open starts from the
 * state file when there is one:
 *   PCM <left> <right>
 *   LO DAC <left> <right>
 *   writes <count>
 *
 * Configuration keys:
 *   state "PATH"           state file (optional)
 *   volume_min N, volume_max N    range of "PCM" (default 0 to 127)
 *   volume_init N          start value of "PCM" (default the minimum)
 *   switch_init 0|1        start value of "LO DAC" (default 1)
 *                          (both only until the state file exists)
 *   pcm false              leave out "PCM"
 *   lodac false            leave out "LO DAC"
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#define KORASIM_CHANNELS 2

enum { ELEM_VOLUME = 0, ELEM_SWITCH = 1, ELEM_COUNT = 2 };

static const char *const elem_names[ELEM_COUNT] = {
	"PCM Playback Volume",
	"LO DAC Playback Switch",
};

struct korasim_ctl {
	snd_ctl_ext_t ext;
	int pipefd[2];
	char *state;
	long vmin, vmax;
	long values[ELEM_COUNT][KORASIM_CHANNELS];
	int present[ELEM_COUNT];
	int order[ELEM_COUNT]; /* offset -> element */
	int count;
	unsigned long writes;
};

static void korasim_save(struct korasim_ctl *c)
{
	char tmp[4096];
	FILE *f;
	if (!c->state)
		return;
	if (snprintf(tmp, sizeof(tmp), "%s.tmp", c->state) >= (int)sizeof(tmp))
		return;
	f = fopen(tmp, "w");
	if (!f)
		return;
	if (c->present[ELEM_VOLUME])
		fprintf(f, "PCM %ld %ld\n", c->values[ELEM_VOLUME][0], c->values[ELEM_VOLUME][1]);
	if (c->present[ELEM_SWITCH])
		fprintf(f, "LO DAC %ld %ld\n", c->values[ELEM_SWITCH][0], c->values[ELEM_SWITCH][1]);
	fprintf(f, "writes %lu\n", c->writes);
	if (fclose(f) == 0)
		rename(tmp, c->state);
	else
		unlink(tmp);
}

static void korasim_load(struct korasim_ctl *c)
{
	char line[256];
	FILE *f;
	if (!c->state)
		return;
	f = fopen(c->state, "r");
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		long a, b;
		unsigned long n;
		if (sscanf(line, "PCM %ld %ld", &a, &b) == 2) {
			if (a >= c->vmin && a <= c->vmax && b >= c->vmin && b <= c->vmax) {
				c->values[ELEM_VOLUME][0] = a;
				c->values[ELEM_VOLUME][1] = b;
			}
		} else if (sscanf(line, "LO DAC %ld %ld", &a, &b) == 2) {
			if ((a == 0 || a == 1) && (b == 0 || b == 1)) {
				c->values[ELEM_SWITCH][0] = a;
				c->values[ELEM_SWITCH][1] = b;
			}
		} else if (sscanf(line, "writes %lu", &n) == 1) {
			c->writes = n;
		}
	}
	fclose(f);
}

static void korasim_close(snd_ctl_ext_t *ext)
{
	struct korasim_ctl *c = ext->private_data;
	close(c->pipefd[0]);
	close(c->pipefd[1]);
	free(c->state);
	free(c);
}

static int korasim_elem_count(snd_ctl_ext_t *ext)
{
	struct korasim_ctl *c = ext->private_data;
	return c->count;
}

static int korasim_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
	struct korasim_ctl *c = ext->private_data;
	if (offset >= (unsigned int)c->count)
		return -EINVAL;
	snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
	snd_ctl_elem_id_set_name(id, elem_names[c->order[offset]]);
	return 0;
}

static snd_ctl_ext_key_t korasim_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
	struct korasim_ctl *c = ext->private_data;
	const char *name = snd_ctl_elem_id_get_name(id);
	unsigned int numid = snd_ctl_elem_id_get_numid(id);
	int i;
	if (numid > 0 && numid <= (unsigned int)c->count)
		return (snd_ctl_ext_key_t)c->order[numid - 1];
	for (i = 0; i < c->count; i++)
		if (!strcmp(name, elem_names[c->order[i]]))
			return (snd_ctl_ext_key_t)c->order[i];
	return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int korasim_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key,
				 int *type, unsigned int *acc, unsigned int *count)
{
	(void)ext;
	if (key >= ELEM_COUNT)
		return -EINVAL;
	*type = key == ELEM_VOLUME ? SND_CTL_ELEM_TYPE_INTEGER : SND_CTL_ELEM_TYPE_BOOLEAN;
	*acc = SND_CTL_EXT_ACCESS_READWRITE;
	*count = KORASIM_CHANNELS;
	return 0;
}

static int korasim_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key,
				    long *imin, long *imax, long *istep)
{
	struct korasim_ctl *c = ext->private_data;
	if (key == ELEM_VOLUME) {
		*imin = c->vmin;
		*imax = c->vmax;
	} else {
		*imin = 0;
		*imax = 1;
	}
	*istep = 0;
	return 0;
}

static int korasim_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
	struct korasim_ctl *c = ext->private_data;
	if (key >= ELEM_COUNT)
		return -EINVAL;
	memcpy(value, c->values[key], sizeof(c->values[key]));
	return 0;
}

static int korasim_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
	struct korasim_ctl *c = ext->private_data;
	long lo, hi;
	int ch, changed = 0;
	if (key >= ELEM_COUNT)
		return -EINVAL;
	lo = key == ELEM_VOLUME ? c->vmin : 0;
	hi = key == ELEM_VOLUME ? c->vmax : 1;
	for (ch = 0; ch < KORASIM_CHANNELS; ch++)
		if (value[ch] < lo || value[ch] > hi)
			return -EINVAL;
	for (ch = 0; ch < KORASIM_CHANNELS; ch++) {
		if (c->values[key][ch] != value[ch])
			changed = 1;
		c->values[key][ch] = value[ch];
	}
	c->writes++;
	korasim_save(c);
	return changed;
}

static int korasim_read_event(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask)
{
	(void)ext;
	(void)id;
	(void)event_mask;
	return -EAGAIN;
}

static const snd_ctl_ext_callback_t korasim_callback = {
	.close = korasim_close,
	.elem_count = korasim_elem_count,
	.elem_list = korasim_elem_list,
	.find_elem = korasim_find_elem,
	.get_attribute = korasim_get_attribute,
	.get_integer_info = korasim_get_integer_info,
	.read_integer = korasim_read_integer,
	.write_integer = korasim_write_integer,
	.read_event = korasim_read_event,
};

SND_CTL_PLUGIN_DEFINE_FUNC(korasim)
{
	snd_config_iterator_t i, next;
	const char *state = NULL;
	long vmin = 0, vmax = 127, vinit = 0, sinit = 1;
	int have_vinit = 0, with_pcm = 1, with_lodac = 1;
	struct korasim_ctl *c;
	int err, ch;

	(void)root;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
			continue;
		if (!strcmp(id, "state")) {
			if (snd_config_get_string(n, &state) < 0)
				return -EINVAL;
		} else if (!strcmp(id, "volume_min")) {
			if (snd_config_get_integer(n, &vmin) < 0)
				return -EINVAL;
		} else if (!strcmp(id, "volume_max")) {
			if (snd_config_get_integer(n, &vmax) < 0)
				return -EINVAL;
		} else if (!strcmp(id, "volume_init")) {
			if (snd_config_get_integer(n, &vinit) < 0)
				return -EINVAL;
			have_vinit = 1;
		} else if (!strcmp(id, "switch_init")) {
			if (snd_config_get_integer(n, &sinit) < 0 || sinit < 0 || sinit > 1)
				return -EINVAL;
		} else if (!strcmp(id, "pcm")) {
			if ((with_pcm = snd_config_get_bool(n)) < 0)
				return -EINVAL;
		} else if (!strcmp(id, "lodac")) {
			if ((with_lodac = snd_config_get_bool(n)) < 0)
				return -EINVAL;
		} else {
			SNDERR("korasim: unknown field %s", id);
			return -EINVAL;
		}
	}
	if (vmin > vmax)
		return -EINVAL;
	if (!have_vinit)
		vinit = vmin;
	if (vinit < vmin || vinit > vmax)
		return -EINVAL;

	c = calloc(1, sizeof(*c));
	if (!c)
		return -ENOMEM;
	if (pipe(c->pipefd) < 0) {
		free(c);
		return -errno;
	}
	if (state && *state) {
		c->state = strdup(state);
		if (!c->state) {
			err = -ENOMEM;
			goto fail;
		}
	}
	c->vmin = vmin;
	c->vmax = vmax;
	for (ch = 0; ch < KORASIM_CHANNELS; ch++) {
		c->values[ELEM_VOLUME][ch] = vinit;
		c->values[ELEM_SWITCH][ch] = sinit;
	}
	korasim_load(c);
	c->present[ELEM_VOLUME] = with_pcm;
	c->present[ELEM_SWITCH] = with_lodac;
	if (with_pcm)
		c->order[c->count++] = ELEM_VOLUME;
	if (with_lodac)
		c->order[c->count++] = ELEM_SWITCH;

	c->ext.version = SND_CTL_EXT_VERSION;
	c->ext.card_idx = 0;
	strncpy(c->ext.id, "KoraSim", sizeof(c->ext.id) - 1);
	strncpy(c->ext.driver, "korasim", sizeof(c->ext.driver) - 1);
	strncpy(c->ext.name, "KORA simulated card", sizeof(c->ext.name) - 1);
	strncpy(c->ext.longname, "KORA board simulated sound card", sizeof(c->ext.longname) - 1);
	strncpy(c->ext.mixername, "KORA simulated mixer", sizeof(c->ext.mixername) - 1);
	/* Never readable: the simulated mixer raises no events of its own. */
	c->ext.poll_fd = c->pipefd[0];
	c->ext.callback = &korasim_callback;
	c->ext.private_data = c;
	err = snd_ctl_ext_create(&c->ext, name, mode);
	if (err < 0)
		goto fail;
	korasim_save(c);
	*handlep = c->ext.handle;
	return 0;

fail:
	close(c->pipefd[0]);
	close(c->pipefd[1]);
	free(c->state);
	free(c);
	return err;
}

SND_CTL_PLUGIN_SYMBOL(korasim);
