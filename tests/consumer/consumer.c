/* Passes a text to a second process through an installed kestrum: this
 * process writes and holds it, a copy of this program started as "read NAME"
 * prints what it reads, and this one compares. Exits 0 when the text came
 * through. */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kestrum.h>

static int read_and_print(const char* name) {
    char buffer[256];
    if (mmfread(buffer, name, 0, 0) != 0) return 1;
    printf("%s", buffer);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "read") == 0) return read_and_print(argv[2]);

    char name[64];
    snprintf(name, sizeof name, "kestrum-consumer-%ld", (long)getpid());
    const char* text = "passed through an installed kestrum";
    if (mmfwrite(text, name, 4096, 0) != 0) return 1;

    int output[2];
    if (pipe(output) != 0) return 1;
    pid_t reader = fork();
    if (reader < 0) return 1;
    if (reader == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl("/proc/self/exe", argv[0], "read", name, (char*)NULL);
        _exit(127);
    }
    close(output[1]);
    char got[256];
    size_t length = 0;
    ssize_t part;
    while (length < sizeof got - 1 && (part = read(output[0], got + length, sizeof got - 1 - length)) > 0) {
        length += (size_t)part;
    }
    got[length] = '\0';
    close(output[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    mmfdecon(0, 0, 0, 0);

    int passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && strcmp(got, text) == 0;
    printf("%s: \"%s\"\n", passed ? "passed" : "failed", got);
    return passed ? 0 : 1;
}
