/* A board main built outside the tree: only the installed headers and
 * `pkg-config --cflags --libs kora-hwengine`. It drives each layer of the
 * library through its C interface and prints one line per check. Run with
 * KORA_ROOT set to a scratch folder holding Sounds/Speech/1.wav. */
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "Firmware/HardwareEngine/BoardPath.h"
#include "Firmware/HardwareEngine/CBS/Voice/VoiceFiles.h"
#include "Firmware/HardwareEngine/EFBVar.h"
#include "Firmware/HardwareEngine/FPGAInterface.h"
#include "Firmware/HardwareEngine/Version.h"

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok)
        failures++;
}

static float seen = -1.0f;

static void onValue(int index, float value, void *context)
{
    (void)index;
    (void)context;
    seen = value;
}

int main(int argc, char **argv)
{
    static const char defs[] =
        "<registerDefinition board=\"torso\" boardType=\"3\" version=\"1\">"
        "<register name=\"control\" address=\"0x00B\" width=\"16\" access=\"rw\" reset=\"0\"/>"
        "</registerDefinition>";
    char path[BOARDPATH_MAX];
    char name[VOICEFILES_NAME_MAX];
    ZENTArray array;
    SoundBuffer sound;
    RegisterDefinition *definition;
    float value = 0.0f;
    int v = 7, index, *got;

    VERSION_processCommandLine(argc, argv);
    check(strcmp(VERSION_GetVersion(), "1.7.4") == 0, "version 1.7.4");

    memset(&array, 0, sizeof array);
    check(initZENTArray(&array, 4, 4, (int)sizeof(int)) == 0 && array.add(&array, -1, &v) == 0 &&
              (got = (int *)array.get(&array, -1)) != NULL && *got == 7,
          "foundation array");
    deleteZENTArray(&array);

    check(EFBVAR_Init() == 0, "variable store initialised");
    index = EFBVAR_AddRxVariable("HW_SNDID_SPEECH", 0.0f, 0, 0);
    check(index >= 0 && EFBVAR_FindRxByName("HW_SNDID_SPEECH") == index, "Rx variable created");
    EFBVAR_AddRxCallback(index, NULL, onValue); /* its result is -1 whatever happens */
    check(EFBVAR_SetRxValue(index, 3.0f) == 0 &&
              seen == 3.0f && EFBVAR_GetRxValue(index, &value) == 1 && value == 3.0f,
          "Rx value set, callback called, value read back");

    check(VOICEFILES_GetSoundFileName(name, SOUND_TYPE_SPEECH, 1) == 0 &&
              strcmp(name, "/Sounds/Speech/1.wav") == 0,
          "speech file name");
    check(BOARDPATH_Make(path, sizeof path, name) != NULL, "board path of the speech file");
    VOICEFILES_InitSoundBuffer(&sound);
    sound.expandMono = 0;
    check(VOICEFILES_LoadSound(&sound, path) == 0 && sound.channels == 1 && sound.bitsPerSample == 16 &&
              sound.sampleRate == 22050 && sound.size > 0,
          "speech file loaded: mono, 16 bits, 22050 Hz");
    VOICEFILES_ReleaseSoundBuffer(&sound);

    definition = createRegisterDefinitionFromText(defs, sizeof defs - 1);
    check(definition != NULL, "register definition read");
    destroyRegisterDefinition(definition);

    printf("board main: %d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
