/*
 * Simulated playback device of the board's sound card: an ALSA external
 * PCM plugin (type "korasim") that takes every frame at once, records the
 * hardware set-up and the size of every write in a log file, and fails
 * chosen writes so that the players' recovery paths can be driven.
 *
 * Configuration keys:
 *   log "PATH"        append one line per event (optional)
 *   faults "LIST"     comma separated N=KIND or N+=KIND, N counting the
 *                     writes of one open from 1, KIND one of EPIPE, EIO,
 *                     XRUN; "N+" fails write N and every later one
 *   period_bytes_min N, period_bytes_max N
 *                     period size range in bytes (default 64 to 65536)
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

/* Opening turns the configuration into one korasim_pcm, registers the callbacks with alsa-lib and
   then narrows the hardware parameters a player may choose. From then on alsa-lib drives the
   callbacks, which reach that struct through private_data and, apart from the pointer callback,
   write log lines. The samples themselves are dropped: a transfer counts the write, looks up a
   fault for that number and, if there is none, just moves hw_ptr, from which the position is
   reported. The write counter runs for the whole open while prepare sets only hw_ptr back to 0, so
   a player that recovers from a failure carries on with the next write number. */
#define KORASIM_MAX_FAULTS 32

enum { FAULT_EPIPE = 1, FAULT_EIO, FAULT_XRUN };

/* One rule of the fault list. index is at least 1, since the parser refuses 0, and a nonzero
   from_on extends the rule from that write to all later ones. */
struct korasim_fault {
	unsigned long index;
	int from_on;
	int kind;
};

/* State of one open device, zeroed by calloc, so log is NULL and the counters are 0 until set.
   korasim_close frees it once alsa-lib has taken the device over; before that the fail path of the
   open does. */
struct korasim_pcm {
	snd_pcm_ioplug_t io;
	int pipefd[2];
	snd_pcm_uframes_t hw_ptr;
	unsigned long writes;
	FILE *log;
	struct korasim_fault faults[KORASIM_MAX_FAULTS];
	int nfaults;
};

static void korasim_log(struct korasim_pcm *k, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

static void korasim_log(struct korasim_pcm *k, const char *fmt, ...)
{
	va_list ap;
	if (!k->log)
		return;
	va_start(ap, fmt);
	vfprintf(k->log, fmt, ap);
	va_end(ap);
	fputc('\n', k->log);
	/* Flushed after each line so that another process can follow the events while the device is
	   still open. */
	fflush(k->log);
}

/* Returns the kind of the first rule in list order that covers write n, or 0 for none. With
   "3=EPIPE,5+=EIO" write 3 gives EPIPE, write 4 passes and writes from 5 on give EIO. With
   "2+=EIO,4=EPIPE" write 4 gives EIO, because the earlier rule already covers it. */
static int korasim_fault_for(struct korasim_pcm *k, unsigned long n)
{
	int i;
	for (i = 0; i < k->nfaults; i++) {
		if (k->faults[i].index == n ||
		    (k->faults[i].from_on && n >= k->faults[i].index))
			return k->faults[i].kind;
	}
	return 0;
}

static int korasim_start(snd_pcm_ioplug_t *io)
{
	korasim_log(io->private_data, "start");
	return 0;
}

static int korasim_stop(snd_pcm_ioplug_t *io)
{
	korasim_log(io->private_data, "stop");
	return 0;
}

/* The card plays instantly: everything written so far has been played. */
static snd_pcm_sframes_t korasim_pointer(snd_pcm_ioplug_t *io)
{
	struct korasim_pcm *k = io->private_data;
	/* After an injected XRUN the position query fails as well, until the state changes again. */
	if (io->state == SND_PCM_STATE_XRUN)
		return -EPIPE;
	/* hw_ptr keeps growing, but the position is reported inside the ring buffer: with a buffer of
	   4096 frames, 5000 frames written give 904. */
	return (snd_pcm_sframes_t)(k->hw_ptr % io->buffer_size);
}

static snd_pcm_sframes_t korasim_transfer(snd_pcm_ioplug_t *io,
					  const snd_pcm_channel_area_t *areas,
					  snd_pcm_uframes_t offset,
					  snd_pcm_uframes_t size)
{
	struct korasim_pcm *k = io->private_data;
	int fault;
	(void)areas;
	(void)offset;
	/* Counted before the lookup, so the first write is number 1 and a failed write uses up its
	   number. A retry of failed write 3 is therefore write 4. */
	k->writes++;
	fault = korasim_fault_for(k, k->writes);
	switch (fault) {
	case FAULT_EPIPE:
		korasim_log(k, "write %lu frames %lu fail EPIPE", k->writes, (unsigned long)size);
		return -EPIPE;
	case FAULT_EIO:
		korasim_log(k, "write %lu frames %lu fail EIO", k->writes, (unsigned long)size);
		return -EIO;
	/* Unlike FAULT_EPIPE, which returns the same error but leaves the state alone, this also puts
	   the device into the XRUN state, so a player that checks the state sees the underrun too. */
	case FAULT_XRUN:
		korasim_log(k, "write %lu frames %lu fail XRUN", k->writes, (unsigned long)size);
		snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
		return -EPIPE;
	default:
		break;
	}
	korasim_log(k, "write %lu frames %lu", k->writes, (unsigned long)size);
	/* Reached by successful writes only; a failed one leaves the position where it was. */
	k->hw_ptr += size;
	return (snd_pcm_sframes_t)size;
}

static int korasim_close(snd_pcm_ioplug_t *io)
{
	struct korasim_pcm *k = io->private_data;
	korasim_log(k, "close");
	if (k->log)
		fclose(k->log);
	close(k->pipefd[0]);
	close(k->pipefd[1]);
	free(k);
	return 0;
}

static int korasim_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params)
{
	(void)params;
	korasim_log(io->private_data,
		    "hw_params format=%s channels=%u rate=%u period=%lu buffer=%lu",
		    snd_pcm_format_name(io->format), io->channels, io->rate,
		    (unsigned long)io->period_size, (unsigned long)io->buffer_size);
	return 0;
}

static int korasim_hw_free(snd_pcm_ioplug_t *io)
{
	korasim_log(io->private_data, "hw_free");
	return 0;
}

static int korasim_prepare(snd_pcm_ioplug_t *io)
{
	struct korasim_pcm *k = io->private_data;
	k->hw_ptr = 0;
	korasim_log(k, "prepare");
	return 0;
}

static int korasim_drain(snd_pcm_ioplug_t *io)
{
	korasim_log(io->private_data, "drain");
	return 0;
}

static const snd_pcm_ioplug_callback_t korasim_callback = {
	.start = korasim_start,
	.stop = korasim_stop,
	.pointer = korasim_pointer,
	.transfer = korasim_transfer,
	.close = korasim_close,
	.hw_params = korasim_hw_params,
	.hw_free = korasim_hw_free,
	.prepare = korasim_prepare,
	.drain = korasim_drain,
};

/* Appends the rules in list to k->faults. Commas and spaces before an entry are skipped, so an
   empty list or a trailing comma is accepted. For "5+=EIO" strtoul stops at the plus sign, from_on
   becomes 1, and the name after the equals sign selects FAULT_EIO. A malformed entry, or one
   beyond KORASIM_MAX_FAULTS, gives -EINVAL and the open fails. */
static int korasim_parse_faults(struct korasim_pcm *k, const char *list)
{
	const char *p = list;
	while (*p) {
		char *end;
		struct korasim_fault f;
		while (*p == ',' || *p == ' ')
			p++;
		if (!*p)
			break;
		if (k->nfaults >= KORASIM_MAX_FAULTS)
			return -EINVAL;
		f.index = strtoul(p, &end, 10);
		/* end == p means that no number was read. Write 0 is refused because counting starts at 1. */
		if (end == p || f.index == 0)
			return -EINVAL;
		p = end;
		f.from_on = 0;
		if (*p == '+') {
			f.from_on = 1;
			p++;
		}
		if (*p++ != '=')
			return -EINVAL;
		if (!strncmp(p, "EPIPE", 5)) {
			f.kind = FAULT_EPIPE;
			p += 5;
		} else if (!strncmp(p, "EIO", 3)) {
			f.kind = FAULT_EIO;
			p += 3;
		} else if (!strncmp(p, "XRUN", 4)) {
			f.kind = FAULT_XRUN;
			p += 4;
		} else {
			return -EINVAL;
		}
		k->faults[k->nfaults++] = f;
	}
	return 0;
}

/* Restricts what a player can negotiate; needs the plugin already created by
   snd_pcm_ioplug_create. Returns the first negative error. */
static int korasim_constraints(struct korasim_pcm *k, long pmin, long pmax)
{
	static const unsigned int access_list[] = {
		SND_PCM_ACCESS_RW_INTERLEAVED,
		SND_PCM_ACCESS_RW_NONINTERLEAVED,
	};
	static const unsigned int format_list[] = {
		SND_PCM_FORMAT_U8,
		SND_PCM_FORMAT_S16_LE,
		SND_PCM_FORMAT_S16_BE,
	};
	/* A continuous rate range: alsa-lib's "near" search with a direction
	 * hint asserts on a rate list given to an external plugin. */
	snd_pcm_ioplug_t *io = &k->io;
	int err;
	err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access_list);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, format_list);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
					      (unsigned int)pmin, (unsigned int)pmax);
	if (err < 0)
		return err;
	err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 16);
	if (err < 0)
		return err;
	/* Matches the limit of 2 to 16 periods: the smallest buffer is two of the smallest periods,
	   the largest sixteen of the largest. The defaults give 128 to 1048576 bytes. */
	return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
					       (unsigned int)pmin * 2, (unsigned int)pmax * 16);
}

SND_PCM_PLUGIN_DEFINE_FUNC(korasim)
{
	snd_config_iterator_t i, next;
	const char *logpath = NULL, *faults = NULL;
	long pmin = 64, pmax = 65536;
	struct korasim_pcm *k;
	int err;

	(void)root;
	snd_config_for_each(i, next, conf) {
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
			continue;
		if (!strcmp(id, "log")) {
			if (snd_config_get_string(n, &logpath) < 0)
				return -EINVAL;
			continue;
		}
		if (!strcmp(id, "faults")) {
			if (snd_config_get_string(n, &faults) < 0)
				return -EINVAL;
			continue;
		}
		if (!strcmp(id, "period_bytes_min")) {
			if (snd_config_get_integer(n, &pmin) < 0 || pmin < 1)
				return -EINVAL;
			continue;
		}
		if (!strcmp(id, "period_bytes_max")) {
			if (snd_config_get_integer(n, &pmax) < 0 || pmax < 1)
				return -EINVAL;
			continue;
		}
		SNDERR("korasim: unknown field %s", id);
		return -EINVAL;
	}
	/* The upper limit on pmax keeps the largest buffer, 16 * 1048576 = 16777216 bytes, well within
	   unsigned int in korasim_constraints. */
	if (stream != SND_PCM_STREAM_PLAYBACK || pmin > pmax || pmax > 1048576)
		return -EINVAL;

	k = calloc(1, sizeof(*k));
	if (!k)
		return -ENOMEM;
	if (pipe(k->pipefd) < 0) {
		free(k);
		return -errno;
	}
	if (faults && (err = korasim_parse_faults(k, faults)) < 0) {
		SNDERR("korasim: bad faults list %s", faults);
		goto fail;
	}
	if (logpath && *logpath) {
		/* Append mode keeps the events of earlier opens in the same log. */
		k->log = fopen(logpath, "a");
		if (!k->log) {
			err = -errno;
			goto fail;
		}
	}
	k->io.version = SND_PCM_IOPLUG_VERSION;
	k->io.name = "KORA simulated sound card";
	k->io.callback = &korasim_callback;
	k->io.private_data = k;
	/* The write end of a pipe is always ready for a player that polls. */
	k->io.poll_fd = k->pipefd[1];
	k->io.poll_events = POLLOUT;
	k->io.mmap_rw = 0;
	err = snd_pcm_ioplug_create(&k->io, name, stream, mode);
	if (err < 0)
		goto fail;
	err = korasim_constraints(k, pmin, pmax);
	if (err < 0) {
		/* Once created, the plugin belongs to alsa-lib, and deleting it runs korasim_close, which
		   closes the log and the pipe and frees k. Going to fail here would release them a second
		   time. */
		snd_pcm_ioplug_delete(&k->io);
		return err;
	}
	korasim_log(k, "open");
	*pcmp = k->io.pcm;
	return 0;

fail:
	if (k->log)
		fclose(k->log);
	close(k->pipefd[0]);
	close(k->pipefd[1]);
	free(k);
	return err;
}

SND_PCM_PLUGIN_SYMBOL(korasim);
