/*
 * Runs the sign-in and registration forms and passes their calls on to the controller and the
 * local cache. An invokable starts a coroutine that copies and checks the fields, awaits the port
 * and writes mode, flags and messages back. The two signals divide the state: formChanged covers
 * mode, flags and messages, fieldsChanged the text fields, so code that changes both kinds has to
 * emit both. submitting_ brackets each flow, and codeSent_ tells registration which of its two
 * steps the next submit performs.
 */
#include "features/profile/profile_account_model.h"

#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "features/profile/profile_texts.h"

#include <QPointer>

namespace varnelo {

// Both arguments are kept as references, so the controller and the cache must outlive this port.
ControllerProfileAccountPort::ControllerProfileAccountPort(VarneloController& controller,
                                                           LocalCacheService& cache)
    : controller_(controller)
    , cache_(cache) {}

// Hands back the controller's own task instead of awaiting it, so this adapter adds no coroutine
// frame and uses controller_ only during the call itself.
QCoro::Task<> ControllerProfileAccountPort::sendOtp(std::string email) {
    return controller_.sendOtp(std::move(email));
}

QCoro::Task<> ControllerProfileAccountPort::verifyOtp(std::string email, std::string code, OtpType type) {
    return controller_.verifyOtp(std::move(email), std::move(code), type);
}

QCoro::Task<UsernameLoginResult> ControllerProfileAccountPort::signInWithUsername(std::string identifier,
                                                                                  std::string password) {
    return controller_.signInWithUsername(std::move(identifier), std::move(password));
}

QCoro::Task<RegistrationStartResult> ControllerProfileAccountPort::startRegistration(std::string email,
                                                                                     std::string password,
                                                                                     std::string username) {
    return controller_.startRegistration(std::move(email), std::move(password), std::move(username));
}

QCoro::Task<> ControllerProfileAccountPort::finalizeRegistration(std::string password, std::string username) {
    return controller_.finalizeRegistration(std::move(password), std::move(username));
}

RememberedLoginFields ControllerProfileAccountPort::loadRememberedLoginFields() {
    return cache_.loadRememberedLoginFields();
}

void ControllerProfileAccountPort::saveRememberedEmail(std::string_view email) {
    cache_.saveRememberedEmail(email);
}

void ControllerProfileAccountPort::saveRememberedUsername(std::string_view username) {
    cache_.saveRememberedUsername(username);
}

ProfileAccountModel::ProfileAccountModel(ProfileAccountPort& port,
                                         std::function<void(const QString&)> snackBar, QObject* parent)
    : QObject(parent)
    , port_(port)
    , snackBar_(std::move(snackBar)) {}

ProfileAccountModel::~ProfileAccountModel() = default;

// The strings are the ones selectMode() accepts, so a value read here can be passed back. The
// username case leaves the switch so that the function still ends in a return without needing a
// default label.
QString ProfileAccountModel::loginMode() const {
    switch (mode_) {
    case Mode::email:
        return QStringLiteral("email");
    case Mode::registration:
        return QStringLiteral("register");
    case Mode::username:
        break;
    }
    return QStringLiteral("username");
}

QString ProfileAccountModel::modeHint() const {
    switch (mode_) {
    case Mode::email:
        return QStringLiteral("使用邮箱验证码登录");
    case Mode::registration:
        return QStringLiteral("填写信息并完成邮箱验证注册");
    case Mode::username:
        break;
    }
    return QStringLiteral("用户名密码或邮箱验证码登录");
}

void ProfileAccountModel::setEmail(const QString& text) {
    // An unchanged text must emit nothing, otherwise a two-way binding that writes the value back
    // would signal again.
    if (text == email_) {
        return;
    }
    email_ = text;
    // formChanged goes out only if there was something to withdraw. The cleared code_ is a text
    // field, and the fieldsChanged below announces it together with the new address.
    if (mode_ == Mode::email && (codeSent_ || !loginError_.isEmpty() || !loginInfo_.isEmpty())) {
        codeSent_ = false;
        code_.clear();
        loginError_.clear();
        loginInfo_.clear();
        emit formChanged();
    }
    emit fieldsChanged();
}

#define VARNELO_PROFILE_FIELD_SETTER(name, member)                                                           \
    void ProfileAccountModel::name(const QString& text) {                                                    \
        if (text != member) {                                                                                \
            member = text;                                                                                   \
            emit fieldsChanged();                                                                            \
        }                                                                                                    \
    }
// These setters only store and signal; unlike setEmail() they leave codeSent_ and the messages
// alone. A registration name edited after the code was sent therefore keeps the form in its second
// step, and the next submit reads the new name.
VARNELO_PROFILE_FIELD_SETTER(setIdentifier, identifier_)
VARNELO_PROFILE_FIELD_SETTER(setPassword, password_)
VARNELO_PROFILE_FIELD_SETTER(setCode, code_)
VARNELO_PROFILE_FIELD_SETTER(setRegisterUsername, registerUsername_)
VARNELO_PROFILE_FIELD_SETTER(setRegisterPassword, registerPassword_)
VARNELO_PROFILE_FIELD_SETTER(setRegisterConfirm, registerConfirm_)
#undef VARNELO_PROFILE_FIELD_SETTER

void ProfileAccountModel::setPasswordVisible(bool visible) {
    if (visible != passwordVisible_) {
        passwordVisible_ = visible;
        emit formChanged();
    }
}

// Any string other than "email" and "register" selects the username form. The reset also runs when
// the mode stays the same.
void ProfileAccountModel::selectMode(const QString& mode) {
    if (mode == QLatin1String("email")) {
        mode_ = Mode::email;
    } else if (mode == QLatin1String("register")) {
        mode_ = Mode::registration;
    } else {
        mode_ = Mode::username;
    }
    resetLoginForm();
}

// Keeps the address, the identifier and the registration name, so they survive a change of tab.
// submitting_ is left alone because a flow that is still waiting clears it itself.
void ProfileAccountModel::resetLoginForm() {
    _clearSecrets();
    codeSent_ = false;
    passwordVisible_ = false;
    loginError_.clear();
    loginInfo_.clear();
    emit formChanged();
    emit fieldsChanged();
}

// Emits nothing: callers must follow it with fieldsChanged, or the view goes on showing the old
// text.
void ProfileAccountModel::_clearSecrets() {
    password_.clear();
    code_.clear();
    registerPassword_.clear();
    registerConfirm_.clear();
}

// Replaces both lines under one signal. The flows that call it set submitting_ first, so the same
// signal also announces the busy state.
void ProfileAccountModel::_setMessages(QString error, QString info) {
    loginError_ = std::move(error);
    loginInfo_ = std::move(info);
    emit formChanged();
}

// A QCoro task starts at once, so the field checks have already run when this returns, and a
// rejected input has set its error line by then.
void ProfileAccountModel::submitUsernameLogin() {
    detach(usernameLoginFlow(), "用户名登录");
}

void ProfileAccountModel::sendEmailCode() {
    detach(sendEmailCodeFlow(), "发送邮箱验证码");
}

void ProfileAccountModel::verifyEmailCode() {
    detach(verifyEmailCodeFlow(), "邮箱验证码登录");
}

void ProfileAccountModel::submitRegistration() {
    detach(registrationFlow(), "注册账号");
}

// Goes through the setters so that bound fields are notified. If loading throws, nothing has been
// assigned yet and the form stays as it was.
void ProfileAccountModel::restoreRememberedLoginFields() {
    try {
        const RememberedLoginFields fields = port_.loadRememberedLoginFields();
        setIdentifier(QString::fromStdString(fields.username));
        setEmail(QString::fromStdString(fields.email));
    } catch (const std::exception& error) {
        qWarning("读取记住的登录信息失败: %s", error.what());
    }
}

QCoro::Task<> ProfileAccountModel::usernameLoginFlow() {
    // A second submit during a running one ends here, before it can clear the messages or release
    // submitting_ for the first.
    if (submitting_) {
        co_return;
    }
    QPointer<ProfileAccountModel> self(this);
    submitting_ = true;
    _setMessages({}, {});
    std::exception_ptr failure;
    try {
        // Trimming and lower-casing make " Alice_01 " and "alice_01" the same login name. The
        // password is taken as typed, since spaces and case may belong to it.
        const QString identifier = identifier_.trimmed().toLower();
        const QString password = password_;
        const bool isEmail = isProfileEmail(identifier);
        if (!isEmail && !isProfileUsername(identifier)) {
            // The checks throw into the same catch as a failed request, so both end at the shared
            // code below that shows the error and releases submitting_.
            throw AppException("请输入有效的用户名或绑定邮箱");
        }
        if (!isProfilePasswordLength(password)) {
            throw AppException("密码必须为 8 至 128 位");
        }
        // Saved before the request, so the name is remembered even when the sign-in is refused.
        // The kind found above decides which of the two remembered fields is written.
        if (isEmail) {
            port_.saveRememberedEmail(identifier.toStdString());
        } else {
            port_.saveRememberedUsername(identifier.toStdString());
        }
        std::string identifierText = identifier.toStdString();
        std::string passwordText = password.toStdString();
        const UsernameLoginResult result =
            co_await port_.signInWithUsername(std::move(identifierText), std::move(passwordText));
        // The model may have been destroyed during the wait, and then no member may be touched,
        // not even submitting_.
        if (!self) {
            co_return;
        }
        // A session that expires later shows the form again: it must not still hold the password.
        _clearSecrets();
        emit fieldsChanged();
        snackBar_(result.passwordChangeRequired ? QStringLiteral("登录成功，请在账号安全中修改临时密码")
                                                : QStringLiteral("登录成功"));
    } catch (...) {
        // The exception is only stored here, because the await may have thrown after the model was
        // gone; members are written after the check that follows.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        loginError_ =
            formatLoginError(failure, QStringLiteral("用户名、邮箱或密码错误，请改用邮箱验证码重试"));
    }
    // Reached after success and failure alike, and the one signal publishes the flag together with
    // loginError_.
    submitting_ = false;
    emit formChanged();
}

QCoro::Task<> ProfileAccountModel::sendEmailCodeFlow() {
    QPointer<ProfileAccountModel> self(this);
    submitting_ = true;
    _setMessages({}, {});
    std::exception_ptr failure;
    try {
        const QString email = email_.trimmed();
        // An empty field is tested first so that it gets its own message instead of the one for a
        // malformed address.
        if (email.isEmpty()) {
            throw AppException("请输入邮箱地址");
        }
        if (!isProfileEmail(email)) {
            throw AppException("请输入有效的邮箱地址");
        }
        port_.saveRememberedEmail(email.toStdString());
        std::string emailText = email.toStdString();
        co_await port_.sendOtp(std::move(emailText));
        if (!self) {
            co_return;
        }
        // Set only once the port has accepted the request; the formChanged at the end publishes it
        // with the info line.
        codeSent_ = true;
        loginInfo_ = QStringLiteral("验证码已发送，请查收邮箱并输入验证码完成登录");
    } catch (const RegistrationRequiredException&) {
        // An unknown address leads to the registration form and is not shown as an error.
        // codeSent_ keeps its earlier value: from a fresh form that is false, so the first
        // registration submit calls startRegistration().
        if (!self) {
            co_return;
        }
        // The e-mail stays: the form is not reset.
        mode_ = Mode::registration;
        loginError_.clear();
        loginInfo_ = QStringLiteral("该邮箱尚未注册，请填写注册信息");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        loginError_ = formatLoginError(failure, QStringLiteral("发送验证码失败，请稍后再试"));
    }
    submitting_ = false;
    emit formChanged();
}

QCoro::Task<> ProfileAccountModel::verifyEmailCodeFlow() {
    QPointer<ProfileAccountModel> self(this);
    submitting_ = true;
    // Only the error is cleared, so the notice that a code was sent stays visible while the code
    // is checked.
    loginError_.clear();
    emit formChanged();
    std::exception_ptr failure;
    try {
        const QString code = code_.trimmed();
        const QString email = email_.trimmed();
        if (!isProfileCodeLength(code)) {
            throw AppException("请输入邮箱中的验证码");
        }
        port_.saveRememberedEmail(email.toStdString());
        std::string emailText = email.toStdString();
        std::string codeText = code.toStdString();
        co_await port_.verifyOtp(std::move(emailText), std::move(codeText), OtpType::email);
        if (!self) {
            co_return;
        }
        _clearSecrets();
        emit fieldsChanged();
        snackBar_(QStringLiteral("登录成功"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // Each failure takes the form back to the state before a code was sent, the local length
        // check included. code_ keeps its text.
        codeSent_ = false;
        loginError_ = formatLoginError(failure, QStringLiteral("验证失败，请检查验证码或稍后再试"));
    }
    submitting_ = false;
    emit formChanged();
}

// Takes two submits. With codeSent_ false it requests a code and stops; with codeSent_ true it
// verifies the code, finalises the account and returns to the username form.
QCoro::Task<> ProfileAccountModel::registrationFlow() {
    QPointer<ProfileAccountModel> self(this);
    submitting_ = true;
    loginError_.clear();
    emit formChanged();
    std::exception_ptr failure;
    try {
        const QString email = email_.trimmed().toLower();
        const QString username = registerUsername_.trimmed().toLower();
        // The copy outlives the waits: the password finalised in the second step is the one
        // checked in this run, even if the field is edited meanwhile.
        const QString password = registerPassword_;
        if (!isProfileEmail(email)) {
            throw AppException("请输入有效的邮箱地址");
        }
        if (!isProfileUsername(username)) {
            throw AppException("用户名需为6-32位字母、数字或下划线");
        }
        if (!isProfilePasswordLength(password)) {
            throw AppException("密码必须为8至128位");
        }
        // Nothing has suspended since the copy was made, so both fields are compared as they stood
        // at the same moment.
        if (password != registerConfirm_) {
            throw AppException("两次输入的密码不一致");
        }
        if (!codeSent_) {
            std::string emailText = email.toStdString();
            std::string passwordText = password.toStdString();
            std::string usernameText = username.toStdString();
            const RegistrationStartResult result = co_await port_.startRegistration(
                std::move(emailText), std::move(passwordText), std::move(usernameText));
            if (!self) {
                co_return;
            }
            // Kept in a member because the code is verified by a later run of this flow. With
            // needsEmailVerification true that run passes OtpType::signup to verifyOtp(),
            // otherwise OtpType::email.
            registrationCodeType_ = result.needsEmailVerification ? OtpType::signup : OtpType::email;
            codeSent_ = true;
            loginInfo_ = QStringLiteral("验证码已发送，请查收邮箱后完成注册");
        } else {
            const QString code = code_.trimmed();
            if (!isProfileCodeLength(code)) {
                throw AppException("请输入邮箱中的验证码");
            }
            std::string emailText = email.toStdString();
            std::string codeText = code.toStdString();
            // Must succeed before finalizeRegistration(); a rejected code throws and skips it.
            co_await port_.verifyOtp(std::move(emailText), std::move(codeText), registrationCodeType_);
            if (!self) {
                co_return;
            }
            std::string passwordText = password.toStdString();
            std::string usernameText = username.toStdString();
            co_await port_.finalizeRegistration(std::move(passwordText), std::move(usernameText));
            if (!self) {
                co_return;
            }
            snackBar_(QStringLiteral("注册成功"));
            mode_ = Mode::username;
            _clearSecrets();
            // Without this the next registration would skip startRegistration() and ask for a code
            // at once.
            codeSent_ = false;
            loginInfo_.clear();
            emit fieldsChanged();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // codeSent_ is not touched here, unlike in verifyEmailCodeFlow(), so after a mistyped code the
    // next submit tries the code step again.
    if (failure) {
        loginError_ = formatLoginError(failure, QStringLiteral("注册失败，请稍后重试"));
    }
    submitting_ = false;
    emit formChanged();
}

} // namespace varnelo
