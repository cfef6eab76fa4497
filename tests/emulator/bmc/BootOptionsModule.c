/*
 * Boot options for ipmi_sim: Set and Get System Boot Options (chassis
 * netfn 0x00, commands 0x08 and 0x09) for parameters 0 to 7 as IPMI 2.0
 * defines them, every data byte kept, and parameters 1 to 3 and 5 to 7
 * kept in the ipmi_sim state folder so a restart of the BMC keeps them.
 * As IPMI 2.0 asks of a BMC: parameter 4 (boot info acknowledge) is 00h
 * at every start; "set in progress" returns to "set complete" on a reset
 * or power-down; the boot flags' valid bit is cleared when no power-up,
 * reset or power cycle through Chassis Control comes within the timeout
 * (60 s) of its being set, unless parameter 3 says not to.
 *
 * The LAN channel is closed to sessions that did not authenticate (RMCP+
 * cipher suite 0, which ipmi_sim's configuration cannot refuse): every
 * request but session set-up gets completion code D4h, and the channel's
 * LAN parameters and cipher suite list say only what it accepts. A hard
 * reset through Chassis Control is done as a power cycle, so the machine
 * ipmi_sim starts (startcmd) is started afresh; every Chassis Control the
 * BMC carries out is logged ("chassis control: power cycle").
 *
 * Loaded by a `loadlib "PATH/libipmi_boot_options.so" "ARGS"` line in the
 * ipmi_sim config file; ipmi_sim calls the entry points below by name.
 * ARGS: empty, or "valid-timeout=SECONDS" (1 to 3600; 60 when not given).
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <OpenIPMI/ipmi_auth.h>
#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_mc.h>
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/persist.h>

/* Boot option parameter selectors (IPMI 2.0, Boot Option Parameters). */
enum {
  SET_IN_PROGRESS = 0,
  SERVICE_PARTITION_SELECTOR = 1,
  SERVICE_PARTITION_SCAN = 2,
  VALID_BIT_CLEARING = 3,
  BOOT_INFO_ACKNOWLEDGE = 4,
  BOOT_FLAGS = 5,
  BOOT_INITIATOR_INFO = 6,
  BOOT_INITIATOR_MAILBOX = 7,
  PARAMETER_COUNT = 8
};

/* Command-specific completion codes of Set/Get System Boot Options. */
#define PARAMETER_NOT_SUPPORTED_CC 0x80
#define SET_IN_PROGRESS_CLAIMED_CC 0x81

#define PARAMETER_VERSION 0x01
/* Byte 1 of a Set, byte 3 of a Get response: [7] invalid/locked, [6:0] selector. */
#define PARAMETER_INVALID 0x80
#define PARAMETER_SELECTOR_MASK 0x7F

/* Parameter 0, data 1 [1:0]. */
#define SET_COMPLETE 0x0
#define SET_IN_PROGRESS_STATE 0x1
#define COMMIT_WRITE 0x2
#define SET_STATE_MASK 0x3

/* The mailbox: IPMI asks for at least five 16-byte blocks. */
#define MAILBOX_BLOCKS 5
#define MAILBOX_BLOCK_SIZE 16

/* The Get request: parameter selector, set selector, block selector. */
#define GET_REQUEST_LENGTH 3

/* Parameter 5, data 1 bit 7: the boot flags are valid. */
#define BOOT_FLAGS_VALID 0x80
/* Parameter 3, data 1 bit 3: don't clear the valid bit when no Chassis
   Control command comes within the timeout. */
#define DONT_CLEAR_ON_TIMEOUT 0x08

/* Chassis Control, data 1 [3:0]. */
#define CHASSIS_POWER_DOWN 0x0
#define CHASSIS_POWER_UP 0x1
#define CHASSIS_POWER_CYCLE 0x2
#define CHASSIS_HARD_RESET 0x3
#define CHASSIS_CONTROL_MASK 0x0F
#define CHASSIS_CONTROL_NAMES 6

static const char *const chassis_control_names[CHASSIS_CONTROL_NAMES] = {
  "power down", "power up", "power cycle", "hard reset", "pulse diagnostic interrupt",
  "soft shutdown"
};

/* System Event Log records (IPMI 2.0, section 32): a system event (type
   02h) is a timestamp, the generator, the event message revision, the
   sensor type and number, the event type and three event data bytes; an
   OEM timestamped record (C0h) is a timestamp, the manufacturer ID and six
   bytes of its own. ipmi_sim stamps both when it adds them. */
#define SEL_SYSTEM_EVENT 0x02
#define SEL_OEM_TIMESTAMPED 0xC0
#define SEL_RECORD_BYTES 13
#define GENERATOR_BMC 0x20        /* the BMC's slave address, LUN 0 */
#define GENERATOR_BIOS 0x01       /* system software ID 00h, BIOS */
#define EVENT_MESSAGE_REVISION 0x04
#define SENSOR_SPECIFIC 0x6F      /* event/reading type, asserted */
#define EVENT_SENSOR_NUMBER 0x01
/* Sensor types and their offsets (IPMI 2.0, table 42-3). */
#define POWER_UNIT 0x09
#define POWER_OFF 0x00
#define POWER_CYCLE_OFFSET 0x01
#define SYSTEM_BOOT_INITIATED 0x1D
#define BOOT_ON_POWER_UP 0x00
#define BOOT_ON_HARD_RESET 0x01
#define BOOT_ON_SYSTEM_RESTART 0x07
#define ACPI_POWER_STATE 0x22
#define ACPI_S0_WORKING 0x00
/* Event data 2 and 3 unspecified; event data 1 bits [7:6] 11b would say
   they are OEM codes. */
#define EVENT_DATA_UNSPECIFIED 0xFF
/* The manufacturer ID the emu file gives the BMC (mc_add), least
   significant byte first, and the OEM record's tag for a boot-options
   outcome: the boot flags the firmware wrote back. */
static const unsigned char manufacturer_id[3] = { 0x91, 0x12, 0x00 };
#define OEM_BOOT_FLAGS_WRITTEN 0xB5

/* Get Chassis Status, response byte 2 (after the completion code and the
   current power state): the last power event; bit 4, the last power-on
   came through an IPMI command. */
#define LAST_POWER_EVENT_BYTE 2
#define LAST_POWER_ON_BY_COMMAND 0x10

#define VALID_TIMEOUT_ARGUMENT "valid-timeout="
#define VALID_TIMEOUT_DEFAULT 60
#define VALID_TIMEOUT_MAX 3600

/* The name of the persist file in STATEDIR/ipmi_sim/NAME/. */
#define PERSIST_NAME "bootopts"

typedef struct {
  unsigned char invalid[PARAMETER_COUNT];   /* PARAMETER_INVALID or 0 */
  unsigned char service_partition_selector;
  unsigned char service_partition_scan;
  unsigned char valid_bit_clearing;
  unsigned char boot_info_acknowledge;      /* data 2; the write mask is not
                                               stored, nor this across a restart */
  unsigned char boot_flags[5];
  unsigned char boot_initiator_info[9];     /* channel, session ID, timestamp */
  unsigned char mailbox[MAILBOX_BLOCKS][MAILBOX_BLOCK_SIZE];
} boot_options_t;

/* Parameter data bytes in a Set and in a Get response, by selector. */
static const unsigned int parameter_length[PARAMETER_COUNT] = {
  1, 1, 1, 1, 2, 5, 9, 1 + MAILBOX_BLOCK_SIZE
};

static sys_data_t *bmc;
static boot_options_t options;
/* Parameter 0 is volatile: every start of the BMC is "set complete". */
static unsigned char set_state = SET_COMPLETE;

/* The valid bit's timeout and its timer, running while the bit is set and
   no system restart has come through Chassis Control since. */
static unsigned int valid_timeout = VALID_TIMEOUT_DEFAULT;
static ipmi_timer_t *valid_timer;

/* ipmi_sim's own handlers: its chassis command table (256 handlers by
   command, exported by the executable, not declared by its headers), read
   before this module puts its Chassis Control handler in its place, and
   the reset report of its interface code. */
extern cmd_handler_f chassis_netfn_handlers[256];
static cmd_handler_f ipmi_sim_chassis_control;
static void (*ipmi_sim_target_reset)(sys_data_t *sys);

/* One line on ipmi_sim's standard output (bmc.log; ipmi_sim's own log
   keeps INFO to itself), flushed so that it is there at once, stamped
   with CLOCK_MONOTONIC's seconds, the clock the tool reads its own times
   from: "boot options: 1234.567: WHAT". */
static void
log_event(const char *what)
{
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("boot options: %lld.%03ld: %s\n", (long long) now.tv_sec, now.tv_nsec / 1000000L, what);
  fflush(stdout);
}

/* The last Chassis Control carried out that powered the machine on, and
   the last power event it leaves for Get Chassis Status. */
static unsigned int last_start = CHASSIS_POWER_UP;
static unsigned char last_power_event;
static cmd_handler_f ipmi_sim_chassis_status;

static void
add_system_event(unsigned char generator, unsigned char sensor_type, unsigned char offset)
{
  unsigned char record[SEL_RECORD_BYTES] = { 0 };
  lmc_data_t *mc = bmc->ipmb_addrs[bmc->bmc_ipmb];

  if (!mc)
    return;
  record[4] = generator;
  record[6] = EVENT_MESSAGE_REVISION;
  record[7] = sensor_type;
  record[8] = EVENT_SENSOR_NUMBER;
  record[9] = SENSOR_SPECIFIC;
  record[10] = offset;
  record[11] = EVENT_DATA_UNSPECIFIED;
  record[12] = EVENT_DATA_UNSPECIFIED;
  mc_new_event(mc, SEL_SYSTEM_EVENT, record);
}

/* The boot-options outcome: the boot flags the firmware wrote back. */
static void
add_boot_flags_event(const unsigned char *flags)
{
  unsigned char record[SEL_RECORD_BYTES] = { 0 };
  lmc_data_t *mc = bmc->ipmb_addrs[bmc->bmc_ipmb];

  if (!mc)
    return;
  memcpy(record + 4, manufacturer_id, sizeof(manufacturer_id));
  record[7] = OEM_BOOT_FLAGS_WRITTEN;
  memcpy(record + 8, flags, 5);
  mc_new_event(mc, SEL_OEM_TIMESTAMPED, record);
}

/* A request from the firmware: the system interface, not the LAN. */
static int
from_firmware(const msg_t *msg)
{
  return msg->orig_channel == NULL || msg->orig_channel->medium_type != IPMI_CHANNEL_MEDIUM_8023_LAN;
}

/* The kept bytes of a simple parameter (1, 2, 3, 5, 6), or NULL. */
static unsigned char *
kept_bytes(boot_options_t *kept, unsigned int parameter)
{
  switch (parameter) {
  case SERVICE_PARTITION_SELECTOR: return &kept->service_partition_selector;
  case SERVICE_PARTITION_SCAN: return &kept->service_partition_scan;
  case VALID_BIT_CLEARING: return &kept->valid_bit_clearing;
  case BOOT_FLAGS: return kept->boot_flags;
  case BOOT_INITIATOR_INFO: return kept->boot_initiator_info;
  default: return NULL;
  }
}

static void
load_options(void)
{
  persist_t *file = read_persist(PERSIST_NAME);
  void *data;
  unsigned int length;

  if (!file)
    return;   /* a fresh state folder: every parameter zero */
  if (read_persist_data(file, &data, &length, "options") == 0) {
    if (length == sizeof(options))
      memcpy(&options, data, sizeof(options));
    else
      bmc->log(bmc, SETUP_ERROR, NULL,
               "boot options: %s holds %u bytes, expected %zu; starting from zeros",
               PERSIST_NAME, length, sizeof(options));
    free_persist_data(data);
  }
  free_persist(file);
}

static int
save_options(const boot_options_t *kept)
{
  persist_t *file = alloc_persist(PERSIST_NAME);
  int error;

  if (!file)
    return -1;
  error = add_persist_data(file, (void *) kept, sizeof(*kept), "options");
  if (!error)
    error = write_persist(file);
  free_persist(file);
  if (error)
    bmc->log(bmc, OS_ERROR, NULL, "boot options: cannot write %s: error %d",
             PERSIST_NAME, error);
  return error;
}

static void
restart_valid_timer(void)
{
  struct timeval timeout = { (time_t) valid_timeout, 0 };

  if (!valid_timer)
    return;
  bmc->stop_timer(valid_timer);
  if (options.boot_flags[0] & BOOT_FLAGS_VALID)
    bmc->start_timer(valid_timer, &timeout);
}

/* The timeout ran out with no restart through Chassis Control: the flags
   are no longer valid, unless parameter 3 keeps them. */
static void
valid_timeout_expired(void *cb_data)
{
  boot_options_t next = options;

  char line[80];

  (void) cb_data;
  if (options.valid_bit_clearing & DONT_CLEAR_ON_TIMEOUT)
    return;
  next.boot_flags[0] &= (unsigned char) ~BOOT_FLAGS_VALID;
  if (memcmp(&next, &options, sizeof(next)) != 0 && save_options(&next) == 0) {
    options = next;
    snprintf(line, sizeof(line), "boot flags' valid bit cleared: no power action within %u s",
             valid_timeout);
    log_event(line);
  }
}

/* Chassis Control: ipmi_sim's own handler does it; then a power-up, reset
   or power cycle is the restart that stops the valid bit's timeout, and a
   reset or power-down ends a "set in progress". */
static void
chassis_control(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                unsigned int *rdata_len, void *cb_data)
{
  unsigned int control, asked;
  char line[64];

  (void) cb_data;
  asked = msg->len >= 1 ? msg->data[0] & CHASSIS_CONTROL_MASK : 0;
  /* ipmi_sim resets a running startcmd machine over its VM connection,
     and QEMU run with -no-reboot exits on a reset: a power cycle starts
     the machine again instead, as a new process. */
  if (msg->len >= 1 && (msg->data[0] & CHASSIS_CONTROL_MASK) == CHASSIS_HARD_RESET)
    msg->data[0] = (unsigned char) ((msg->data[0] & ~CHASSIS_CONTROL_MASK) | CHASSIS_POWER_CYCLE);
  ipmi_sim_chassis_control(mc, msg, rdata, rdata_len, NULL);
  if (msg->len < 1 || *rdata_len < 1 || rdata[0] != 0)
    return;
  control = msg->data[0] & CHASSIS_CONTROL_MASK;
  snprintf(line, sizeof(line), "chassis control: %s",
           asked < CHASSIS_CONTROL_NAMES ? chassis_control_names[asked] : "other");
  log_event(line);
  switch (asked) {
  case CHASSIS_POWER_DOWN: add_system_event(GENERATOR_BMC, POWER_UNIT, POWER_OFF); break;
  case CHASSIS_POWER_UP: add_system_event(GENERATOR_BMC, ACPI_POWER_STATE, ACPI_S0_WORKING); break;
  case CHASSIS_POWER_CYCLE: add_system_event(GENERATOR_BMC, POWER_UNIT, POWER_CYCLE_OFFSET); break;
  case CHASSIS_HARD_RESET:
    add_system_event(GENERATOR_BMC, SYSTEM_BOOT_INITIATED, BOOT_ON_HARD_RESET);
    break;
  /* A soft shutdown is a request the machine may ignore (the UEFI shell
     does): bmc.log has it, the event log only what the power did. */
  default: break;
  }
  if (asked == CHASSIS_POWER_UP || asked == CHASSIS_POWER_CYCLE || asked == CHASSIS_HARD_RESET) {
    last_start = asked;
    last_power_event = LAST_POWER_ON_BY_COMMAND;
  }
  if ((control == CHASSIS_POWER_UP || control == CHASSIS_POWER_CYCLE ||
       control == CHASSIS_HARD_RESET) && valid_timer)
    bmc->stop_timer(valid_timer);
  if (control == CHASSIS_POWER_DOWN || control == CHASSIS_POWER_CYCLE ||
      control == CHASSIS_HARD_RESET)
    set_state = SET_COMPLETE;
}

/* Get Chassis Status: ipmi_sim's, with the last power event. */
static void
chassis_status(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
               void *cb_data)
{
  (void) cb_data;
  ipmi_sim_chassis_status(mc, msg, rdata, rdata_len, NULL);
  if (*rdata_len > LAST_POWER_EVENT_BYTE && rdata[0] == 0)
    rdata[LAST_POWER_EVENT_BYTE] |= last_power_event;
}

/* The machine reset itself (its interface told ipmi_sim). */
static void
target_reset(sys_data_t *sys)
{
  set_state = SET_COMPLETE;
  if (ipmi_sim_target_reset)
    ipmi_sim_target_reset(sys);
}

/* The LAN channel's requests pass here once ipmi_sim has checked their
   session. A session whose messages carry no authentication (RMCP+ cipher
   suite 0, which ipmi_sim's configuration cannot refuse; or IPMI 1.5,
   refused by the configuration today) could be opened by anyone who knows
   a user name: it may only set up a proper session. D4h, insufficient
   privilege level, is IPMI's word for a request the session may not make.
   The system interface (the firmware over KCS) is another channel and is
   always served. */
static int (*ipmi_sim_lan_handle_msg)(channel_t *chan, msg_t *msg);

static int
session_setup_request(const msg_t *msg)
{
  if (msg->netfn != IPMI_APP_NETFN)
    return 0;
  return msg->cmd == IPMI_GET_CHANNEL_AUTH_CAPABILITIES_CMD ||
         msg->cmd == IPMI_GET_CHANNEL_CIPHER_SUITES_CMD ||
         msg->cmd == IPMI_CLOSE_SESSION_CMD;
}

static int
authenticated(const msg_t *msg)
{
  return msg->authtype == IPMI_AUTHTYPE_RMCP_PLUS && msg->rmcpp.authenticated;
}

/* What the LAN channel offers, said as it is: only RMCP+ sessions whose
   messages are authenticated get served, and of ipmi_sim's cipher suites
   ipmitool opens such a session with 2 and 3 only (RAKP-HMAC-SHA1,
   HMAC-SHA1-96, no or AES-CBC-128 confidentiality); its others either
   authenticate nothing (0, 1, 6) or fail at session set-up with ipmitool. */
static const unsigned char offered_suites[] = { 2, 3 };
#define OFFERED_SUITE_COUNT (sizeof(offered_suites) / sizeof(offered_suites[0]))
/* Their algorithm records (Get Channel Cipher Suites, IPMI 2.0 table 22-18):
   start of record, suite, authentication, integrity, confidentiality. */
static const unsigned char offered_suite_records[] = {
  0xC0, 2, 0x01, 0x41, 0x80,
  0xC0, 3, 0x01, 0x41, 0x81,
};
#define CIPHER_SUITE_RECORD_BLOCK 16
#define CIPHER_SUITE_LIST_INDEX_MASK 0x3F

/* LAN configuration parameters (IPMI 2.0, table 23-4). */
#define LAN_AUTH_TYPE_SUPPORT 1
#define LAN_AUTH_TYPE_ENABLES 2
#define LAN_CIPHER_SUITE_SUPPORT 22
#define LAN_CIPHER_SUITE_ENTRIES 23
#define LAN_CIPHER_SUITE_PRIVILEGES 24
#define LAN_GET_REVISION_ONLY 0x80
#define LAN_ENTRIES_BYTES 17       /* reserved, then 16 suite numbers */
#define LAN_PRIVILEGES_BYTES 9     /* reserved, then a nibble per entry */
#define LAN_AUTH_ENABLES_BYTES 5   /* one per privilege level */
#define ADMIN_PAIR 0x44            /* two entries of administrator */

static void (*ipmi_sim_get_lan_parms)(channel_t *chan, msg_t *msg, unsigned char *rdata,
                                      unsigned int *rdata_len);

/* ipmi_sim answers Get LAN Configuration Parameters; the parameters that
   say who may log in are answered with what the channel accepts: no IPMI
   1.5 authentication type, cipher suites 2 and 3, each up to administrator. */
static void
get_lan_parms(channel_t *chan, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len)
{
  unsigned char *data = rdata + 2;

  ipmi_sim_get_lan_parms(chan, msg, rdata, rdata_len);
  if (msg->len < 2 || *rdata_len < 2 || rdata[0] != 0 || (msg->data[0] & LAN_GET_REVISION_ONLY))
    return;
  switch (msg->data[1]) {
  case LAN_AUTH_TYPE_SUPPORT:
    data[0] = 0;
    *rdata_len = 2 + 1;
    break;
  case LAN_AUTH_TYPE_ENABLES:
    memset(data, 0, LAN_AUTH_ENABLES_BYTES);
    *rdata_len = 2 + LAN_AUTH_ENABLES_BYTES;
    break;
  case LAN_CIPHER_SUITE_SUPPORT:
    data[0] = OFFERED_SUITE_COUNT;
    *rdata_len = 2 + 1;
    break;
  case LAN_CIPHER_SUITE_ENTRIES:
    memset(data, 0, LAN_ENTRIES_BYTES);
    memcpy(data + 1, offered_suites, OFFERED_SUITE_COUNT);
    *rdata_len = 2 + LAN_ENTRIES_BYTES;
    break;
  case LAN_CIPHER_SUITE_PRIVILEGES:
    memset(data, 0, LAN_PRIVILEGES_BYTES);
    data[1] = ADMIN_PAIR;
    *rdata_len = 2 + LAN_PRIVILEGES_BYTES;
    break;
  default:
    break;
  }
}

/* Get Channel Cipher Suites: request [channel, payload type, list index],
   response [cc, channel, up to 16 bytes of the records from index * 16]. */
static void
answer_cipher_suites(channel_t *chan, msg_t *msg)
{
  unsigned char data[2 + CIPHER_SUITE_RECORD_BLOCK];
  unsigned int start, length = 0;
  rsp_msg_t response;

  data[0] = IPMI_REQUEST_DATA_LENGTH_INVALID_CC;
  if (msg->len == 3) {
    start = (msg->data[2] & CIPHER_SUITE_LIST_INDEX_MASK) * CIPHER_SUITE_RECORD_BLOCK;
    if (start < sizeof(offered_suite_records)) {
      length = sizeof(offered_suite_records) - start;
      if (length > CIPHER_SUITE_RECORD_BLOCK)
        length = CIPHER_SUITE_RECORD_BLOCK;
      memcpy(data + 2, offered_suite_records + start, length);
    }
    data[0] = 0;
    data[1] = (unsigned char) chan->channel_num;
    length += 2;
  } else {
    length = 1;
  }
  response.netfn = (uint8_t) (msg->netfn | 1);
  response.cmd = msg->cmd;
  response.data = data;
  response.data_len = (unsigned short) length;
  chan->return_rsp(chan, msg, &response);
}

/* Non-zero: the request was answered here and goes no further. */
static int
lan_gate(channel_t *chan, msg_t *msg)
{
  unsigned char refused = IPMI_INSUFFICIENT_PRIVILEGE_CC;
  rsp_msg_t response;

  if (msg->netfn == IPMI_APP_NETFN && msg->cmd == IPMI_GET_CHANNEL_CIPHER_SUITES_CMD) {
    answer_cipher_suites(chan, msg);
    return 1;
  }
  if (authenticated(msg) || session_setup_request(msg))
    return ipmi_sim_lan_handle_msg ? ipmi_sim_lan_handle_msg(chan, msg) : 0;
  response.netfn = (uint8_t) (msg->netfn | 1);
  response.cmd = msg->cmd;
  response.data = &refused;
  response.data_len = 1;
  chan->return_rsp(chan, msg, &response);
  return 1;
}

/* Set System Boot Options: request [selector, data...], response [cc]. */
static void
set_boot_options(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                 unsigned int *rdata_len, void *cb_data)
{
  boot_options_t next = options;
  unsigned int parameter, length;
  const unsigned char *data;

  (void) mc;
  (void) cb_data;
  *rdata_len = 1;
  if (msg->len < 1) {
    rdata[0] = IPMI_REQUEST_DATA_LENGTH_INVALID_CC;
    return;
  }
  parameter = msg->data[0] & PARAMETER_SELECTOR_MASK;
  if (parameter >= PARAMETER_COUNT) {
    rdata[0] = PARAMETER_NOT_SUPPORTED_CC;
    return;
  }
  data = msg->data + 1;
  length = msg->len - 1;
  /* No data bytes: only the invalid/locked bit changes. */
  if (length != 0 && length != parameter_length[parameter]) {
    rdata[0] = IPMI_REQUEST_DATA_LENGTH_INVALID_CC;
    return;
  }

  if (length != 0) {
    switch (parameter) {
    case SET_IN_PROGRESS:
      switch (data[0] & SET_STATE_MASK) {
      case SET_COMPLETE:
        set_state = SET_COMPLETE;
        break;
      case SET_IN_PROGRESS_STATE:
        if (set_state == SET_IN_PROGRESS_STATE) {
          rdata[0] = SET_IN_PROGRESS_CLAIMED_CC;
          return;
        }
        set_state = SET_IN_PROGRESS_STATE;
        break;
      case COMMIT_WRITE:
        /* No rollback here: every write took effect when it was made. */
        break;
      default:
        rdata[0] = IPMI_INVALID_DATA_FIELD_CC;
        return;
      }
      break;
    case BOOT_INFO_ACKNOWLEDGE:
      /* data 1 is a write mask over data 2. */
      next.boot_info_acknowledge =
          (unsigned char) ((next.boot_info_acknowledge & ~data[0]) | (data[1] & data[0]));
      break;
    case BOOT_INITIATOR_MAILBOX:
      if (data[0] >= MAILBOX_BLOCKS) {
        rdata[0] = IPMI_PARAMETER_OUT_OF_RANGE_CC;
        return;
      }
      memcpy(next.mailbox[data[0]], data + 1, MAILBOX_BLOCK_SIZE);
      break;
    default:
      memcpy(kept_bytes(&next, parameter), data, length);
      break;
    }
  }
  next.invalid[parameter] = msg->data[0] & PARAMETER_INVALID;

  if (memcmp(&next, &options, sizeof(next)) != 0) {
    if (save_options(&next) != 0) {
      rdata[0] = IPMI_UNKNOWN_ERR_CC;
      return;
    }
    options = next;
  }
  /* Flags written: the valid bit's timeout counts from now. */
  if (parameter == BOOT_FLAGS && length != 0) {
    char line[64];

    snprintf(line, sizeof(line), "boot flags set: %02x %02x %02x %02x %02x",
             data[0], data[1], data[2], data[3], data[4]);
    log_event(line);
    if (from_firmware(msg))
      add_boot_flags_event(data);
    restart_valid_timer();
  }
  rdata[0] = 0;
}

/* Get System Boot Options: request [selector, set, block], response
   [cc, version, invalid | selector, data...]. */
static void
get_boot_options(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                 unsigned int *rdata_len, void *cb_data)
{
  unsigned int parameter, set;
  unsigned char *data = rdata + 3;

  (void) mc;
  (void) cb_data;
  *rdata_len = 1;
  if (msg->len != GET_REQUEST_LENGTH) {
    rdata[0] = IPMI_REQUEST_DATA_LENGTH_INVALID_CC;
    return;
  }
  parameter = msg->data[0] & PARAMETER_SELECTOR_MASK;
  set = msg->data[1];
  if (parameter >= PARAMETER_COUNT) {
    rdata[0] = PARAMETER_NOT_SUPPORTED_CC;
    return;
  }
  if (parameter == BOOT_INITIATOR_MAILBOX && set >= MAILBOX_BLOCKS) {
    rdata[0] = IPMI_PARAMETER_OUT_OF_RANGE_CC;
    return;
  }

  /* The firmware reads the boot flags once a boot, as its component loads. */
  if (parameter == BOOT_FLAGS && from_firmware(msg))
    add_system_event(GENERATOR_BIOS, SYSTEM_BOOT_INITIATED,
                     last_start == CHASSIS_HARD_RESET ? BOOT_ON_HARD_RESET :
                     last_start == CHASSIS_POWER_UP || last_start == CHASSIS_POWER_CYCLE ?
                     BOOT_ON_POWER_UP : BOOT_ON_SYSTEM_RESTART);
  switch (parameter) {
  case SET_IN_PROGRESS:
    data[0] = set_state;
    break;
  case BOOT_INFO_ACKNOWLEDGE:
    data[0] = 0;   /* the write mask reads as 00 */
    data[1] = options.boot_info_acknowledge;
    break;
  case BOOT_INITIATOR_MAILBOX:
    data[0] = (unsigned char) set;
    memcpy(data + 1, options.mailbox[set], MAILBOX_BLOCK_SIZE);
    break;
  default:
    memcpy(data, kept_bytes(&options, parameter), parameter_length[parameter]);
    break;
  }
  rdata[0] = 0;
  rdata[1] = PARAMETER_VERSION;
  rdata[2] = (unsigned char) (options.invalid[parameter] | parameter);
  *rdata_len = 3 + parameter_length[parameter];
}

/* Entry points ipmi_sim looks up by name, as ipmi_lan(5) gives them under
   "loadlib": OpenIPMI's headers do not declare them. */
int ipmi_sim_module_print_version(sys_data_t *sys, char *arguments);
int ipmi_sim_module_init(sys_data_t *sys, char *arguments);
int ipmi_sim_module_post_init(sys_data_t *sys);

int
ipmi_sim_module_print_version(sys_data_t *sys, char *arguments)
{
  (void) sys;
  (void) arguments;
  printf("boot options module 1.0\n");
  return 0;
}

/* ARGS: empty, or "valid-timeout=SECONDS". */
static int
parse_arguments(sys_data_t *sys, const char *arguments)
{
  char *end;
  long seconds;

  if (!arguments || arguments[0] == '\0')
    return 0;
  if (strncmp(arguments, VALID_TIMEOUT_ARGUMENT, strlen(VALID_TIMEOUT_ARGUMENT)) == 0) {
    errno = 0;
    seconds = strtol(arguments + strlen(VALID_TIMEOUT_ARGUMENT), &end, 10);
    if (errno == 0 && *end == '\0' && end != arguments + strlen(VALID_TIMEOUT_ARGUMENT) &&
        seconds >= 1 && seconds <= VALID_TIMEOUT_MAX) {
      valid_timeout = (unsigned int) seconds;
      return 0;
    }
  }
  /* ipmi_sim's log is not open yet: its standard error is where this shows. */
  (void) sys;
  fprintf(stderr,
          "boot options: unknown arguments \"%s\": give \"\" or \"valid-timeout=SECONDS\" "
          "with SECONDS from 1 to %d\n", arguments, VALID_TIMEOUT_MAX);
  return EINVAL;
}

int
ipmi_sim_module_init(sys_data_t *sys, char *arguments)
{
  int error;

  bmc = sys;
  error = parse_arguments(sys, arguments);
  if (error)
    return error;
  ipmi_sim_chassis_control = chassis_netfn_handlers[IPMI_CHASSIS_CONTROL_CMD];
  ipmi_sim_chassis_status = chassis_netfn_handlers[IPMI_GET_CHASSIS_STATUS_CMD];
  if (!ipmi_sim_chassis_control || !ipmi_sim_chassis_status) {
    sys->log(sys, SETUP_ERROR, NULL,
             "boot options: ipmi_sim has no Chassis Control or Get Chassis Status handler");
    return ENOSYS;
  }
  error = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_SET_SYSTEM_BOOT_OPTIONS_CMD,
                                        set_boot_options, NULL);
  if (!error)
    error = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_GET_SYSTEM_BOOT_OPTIONS_CMD,
                                          get_boot_options, NULL);
  if (!error)
    error = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_CHASSIS_CONTROL_CMD,
                                          chassis_control, NULL);
  if (!error)
    error = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_GET_CHASSIS_STATUS_CMD,
                                          chassis_status, NULL);
  if (error)
    sys->log(sys, SETUP_ERROR, NULL, "boot options: cannot register the chassis handlers: %d",
             error);
  return error;
}

/* Puts the gate in front of every LAN channel of the BMC: ipmi_sim gives
   each the same handlers. */
static void
close_lan_channels(sys_data_t *sys)
{
  lmc_data_t *mc = sys->ipmb_addrs[sys->bmc_ipmb];
  channel_t **channels = mc ? sys->mc_get_channelset(mc) : NULL;
  unsigned int index;

  for (index = 0; channels && index < IPMI_MAX_CHANNELS; index++) {
    channel_t *chan = channels[index];

    if (!chan || chan->medium_type != IPMI_CHANNEL_MEDIUM_8023_LAN)
      continue;
    ipmi_sim_lan_handle_msg = chan->oem.oem_handle_msg;
    chan->oem.oem_handle_msg = lan_gate;
    ipmi_sim_get_lan_parms = chan->get_lan_parms;
    chan->get_lan_parms = get_lan_parms;
  }
}

/* The state folder and the timers are set up by now. */
int
ipmi_sim_module_post_init(sys_data_t *sys)
{
  int error;

  load_options();
  /* Nobody has asked anything of the boot info since this start. */
  options.boot_info_acknowledge = 0;
  ipmi_sim_target_reset = sys->target_reset;
  sys->target_reset = target_reset;
  close_lan_channels(sys);
  error = sys->alloc_timer(sys, valid_timeout_expired, NULL, &valid_timer);
  if (error) {
    sys->log(sys, SETUP_ERROR, NULL, "boot options: cannot make the valid bit's timer: %d",
             error);
    return error;
  }
  /* Flags left valid by the last run: their timeout counts from this start. */
  restart_valid_timer();
  return 0;
}
